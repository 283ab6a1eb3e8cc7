// Clearing a whole home, for a user who is done with tandrel: every
// listener's perch, spool and pulse file, the registry, the session claims
// and the settings. Only what vesk makes there is removed, each by its own
// name, so a home that also holds other files (TANDREL_HOME pointed at a
// folder of the user's own) keeps them; the home's folder goes when nothing
// else is left in it. A running listener is never touched.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vesk/home/listener_removal.h"
#include "vesk/home/status_report.h"

namespace tandrel {

// What a home holds, for the question before it is cleared.
struct HomeSummary {
  std::filesystem::path home;
  std::size_t ids = 0;       // listener ids known there
  std::size_t messages = 0;  // messages waiting to be shown
  std::size_t alarms = 0;    // pending alarms
  std::vector<std::string> running;  // ids whose listener runs
};
HomeSummary summarize_home(const StatusReport& report);

// "3 listener ids, 5 waiting messages and 2 pending alarms".
std::string summary_text(const HomeSummary& summary);

// Clears the home the report was gathered from. Refused (running) while a
// listener runs, (unknown) when there is no home. Success is the receipt:
// "<home> cleared: …", naming what was left because vesk did not make it.
std::expected<std::string, RemovalRefused> clear_home(const StatusReport& report);

}  // namespace tandrel
