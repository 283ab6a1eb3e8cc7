// What a send says, for every command that sends (send, reply, ask): the
// receipt's line, then how a wait ended (until shown, until answered), each
// line for standard output or, a fault, for standard error, and the status
// the command ends with; or all of it as one JSON document for tools.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vesk/sending/send_message.h"

namespace tandrel {

struct ReportLine {
  std::string text;
  bool fault = false;
};

struct SendReport {
  std::vector<ReportLine> lines;
  int status = 0;
  std::string wait_state;   // "shown", "queued", "unknown", "hidden"; empty without a wait
  std::string reply_state;  // "answered", "shown", "queued", "unknown", "hidden"; empty without one
};

// The report of a send to given (the address as the sender gave it): limit
// is --wait's, reply_limit --wait-reply's.
SendReport report_of(const std::string& given, const SendOutcome& outcome, std::optional<std::chrono::milliseconds> limit,
                     std::optional<std::chrono::milliseconds> reply_limit = std::nullopt);

// {"home", "now", "recipient", "machine", "sender", "receipt", "held",
// "waiting", "session_ended_at", "did_you_mean", "id", "text", "wait",
// "reply" (how a wait for the answer ended), "answer" (message_json of it),
// "lines"}.
std::string send_json(const std::string& recipient, const std::string& sender, const SendOutcome& outcome,
                      const SendReport& report);

// Writes each line to its stream.
void print_report(const SendReport& report);

}  // namespace tandrel
