// `vesk forget <id>`: removes what a stopped listener left behind (its perch,
// its pulse file, its registry row), so that a mistyped id does not stay in
// `vesk status` for good. Nothing that still waits to be shown is removed
// unless asked for with --force, and a running listener is never touched.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/file_meta.h"
#include "common/base/output.h"
#include "common/base/utf8.h"
#include "common/base/wait_bounds.h"
#include "common/layout/layout.h"
#include "common/store/registry.h"
#include "common/store/sqlite_error.h"
#include "common/store/stored_listing.h"
#include "vesk/alarm_claims.h"
#include "vesk/command_line.h"
#include "vesk/commands.h"
#include "vesk/exit_status.h"
#include "vesk/pulse_file.h"
#include "vesk/status_report.h"

namespace tandrel {
namespace {

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// What the pulse file holds that forgetting would destroy, read under its
// lock.
struct PulseHoldings {
  std::size_t alarms = 0;
  std::optional<std::string> problem;  // the file cannot be read as a list of alarms
  std::vector<std::filesystem::path> asides;
};

PulseHoldings pulse_holdings(const std::filesystem::path& pulse_file, const std::filesystem::path& perch) {
  PulseHoldings holdings;
  PulseReading reading = read_pulse_file(pulse_file);
  holdings.problem = reading.problem;
  holdings.alarms = unfired_alarms_unchanged(std::move(reading.load.alarms), perch).size();
  holdings.asides = pulse_asides(pulse_file);
  return holdings;
}

// What forgetting would destroy, one phrase each; empty when nothing. As
// the refusal says it (waiting) and as the receipt does (discarded).
std::vector<std::string> waiting_items(std::size_t messages, const PulseHoldings& pulse) {
  std::vector<std::string> items;
  if (messages > 0) items.push_back(counted(messages, "message waits", "messages wait") + " in its spool");
  if (pulse.alarms > 0) items.push_back(counted(pulse.alarms, "alarm is", "alarms are") + " pending");
  if (pulse.problem) items.push_back("its pulse file " + *pulse.problem);
  if (!pulse.asides.empty()) {
    items.push_back(fmt::format("unreadable alarm text is set aside in {}", path_text(pulse.asides.front())));
  }
  return items;
}

std::vector<std::string> discarded_items(std::size_t messages, const PulseHoldings& pulse) {
  std::vector<std::string> items;
  if (messages > 0) items.push_back(counted(messages, "message", "messages"));
  if (pulse.alarms > 0) items.push_back(counted(pulse.alarms, "alarm", "alarms"));
  if (pulse.problem) items.push_back("an unreadable pulse file");
  if (!pulse.asides.empty()) items.push_back("set-aside alarm text");
  return items;
}

std::size_t undelivered_now(const std::filesystem::path& perch) {
  if (!metadata_readable(spool_file_of(perch))) return 0;
  const auto rows = list_undelivered_unchanged(perch, now_secs());
  // A spool that cannot be read may hold anything: count it as holding one.
  return rows ? rows->size() : 1;
}

std::optional<AgentRow> registry_row(const std::string& id, const std::filesystem::path& veskery) {
  const auto rows = list_agents_unchanged(veskery);
  if (!rows) return std::nullopt;
  const auto found = std::ranges::find(*rows, id, &AgentRow::id);
  return found == rows->end() ? std::nullopt : std::optional<AgentRow>(*found);
}

}  // namespace

int forget_command(const Arguments& arguments) {
  CommandParser parser("forget", "Remove what a stopped listener left: its perch, its pulse file and its registry "
                                 "row. Refused while it runs, and while messages or alarms wait for it unless "
                                 "--force is given.");
  std::string id;
  bool force = false;
  parser.app.add_option("id", id, "listener id")->required()->check(kListenerIdCheck);
  parser.app.add_flag("--force", force, "forget it even though messages or alarms wait for it (they are lost)");
  if (const auto status = parse_command(parser, arguments)) return *status;

  const auto report = gather_status(std::nullopt, now_secs());
  if (!report) {
    write_err(fmt::format("vesk: cannot read the listeners: {}\n", report.error()));
    return kExitFailure;
  }
  std::vector<const ListenerStatus*> own;
  std::vector<std::string> nested;
  for (const ListenerStatus& listener : report->listeners) {
    if (listener.id == id) own.push_back(&listener);
    if (listener.parent == id) nested.push_back(listener.id);
  }
  // Forgetting a perch would take the perches nested in it along, while
  // their alarms and registry rows stayed behind.
  if (!nested.empty()) {
    write_err(fmt::format("vesk: the perch of {} holds the perches of {}; forget those first\n", id,
                          joined(nested)));
    return kExitFailure;
  }
  if (own.empty() || !report->home) {
    write_err(fmt::format("vesk: nothing is known of a listener {} in {}\n", id, display_path(report->looked_in)));
    return kExitUnknownListener;
  }
  for (const ListenerStatus* listener : own) {
    if (listener->run == ListenerRun::running) {
      write_err(fmt::format("vesk: {} is running (pid {}); stop it first: vesk stop {}\n", id,
                            listener->pid.value_or(0), id));
      return kExitFailure;
    }
  }

  const Home home{*report->home};
  const std::filesystem::path veskery = home.veskery();
  const std::filesystem::path pulse_file = home.pulse_file(id);
  const std::filesystem::path own_perch = home.perch(id).dir;
  // The pulse file's lock is held until everything is removed: an alarm
  // added meanwhile waits, and then starts a new pulse file of its own.
  std::optional<platform::FileLock> lock;
  if (metadata_readable(pulse_file)) {
    auto taken = lock_pulse_file(pulse_file, wait_bounds().pulse_writer_lock);
    if (!taken) {
      write_err(fmt::format("vesk: {} not forgotten: cannot lock {}: {}\n", id, path_text(pulse_lock_path(pulse_file)),
                            taken.error() == std::errc::timed_out ? std::string("another writer holds it")
                                                                  : taken.error().message()));
      return kExitFailure;
    }
    lock = std::move(*taken);
  }
  const PulseHoldings pulse = lock ? pulse_holdings(pulse_file, own_perch) : PulseHoldings{};
  std::size_t messages = 0;
  for (const ListenerStatus* listener : own) messages += undelivered_now(listener->perch);
  const std::vector<std::string> waiting = waiting_items(messages, pulse);
  if (!waiting.empty() && !force) {
    write_err(fmt::format("vesk: {} not forgotten: {}.\nSee them with 'vesk spool {}' and 'vesk alarms {}', or "
                          "forget them too: vesk forget --force {}\n",
                          id, joined(waiting), id, id, id));
    return kExitFailure;
  }

  std::vector<std::string> removed;
  std::vector<std::string> left;
  for (const ListenerStatus* listener : own) {
    if (!metadata_readable(listener->perch)) continue;
    std::error_code error;
    std::filesystem::remove_all(listener->perch, error);
    if (error) {
      left.push_back(fmt::format("{} ({})", display_path(listener->perch), error.message()));
    } else {
      removed.push_back("its perch " + display_path(listener->perch));
    }
  }
  // A stop request for a nested id is made in a top-level directory of
  // that name, which holds nothing else; and a nested perch leaves the
  // directories it was nested in, empty when it was the last. Each goes
  // only when empty.
  if (const std::filesystem::path top = home.listener_dir(id); top != own_perch) {
    remove_file_quietly(stop_request_of(top));
    std::error_code ignored;
    std::filesystem::remove(top, ignored);
    std::filesystem::remove(own_perch.parent_path(), ignored);
    std::filesystem::remove(own_perch.parent_path().parent_path(), ignored);
  }
  if (lock) {
    std::error_code error;
    std::filesystem::remove(pulse_file, error);
    if (error) {
      left.push_back(fmt::format("{} ({})", display_path(pulse_file), error.message()));
    } else {
      removed.push_back("its pulse file");
    }
    remove_file_quietly(pulse_temp_path(pulse_file));
    for (const std::filesystem::path& aside : pulse.asides) remove_file_quietly(aside);
    // The lock file stays: a writer waiting for it holds it open, and a new
    // one in its place would let two writers in at once.
  }
  if (const auto row = registry_row(id, veskery)) {
    if (const auto dropped = remove_listed_agent(*row, veskery); dropped) {
      removed.push_back("its registry row");
    } else {
      left.push_back("its registry row (" + sqlite::error_text(dropped.error()) + ")");
    }
  }
  if (!left.empty()) {
    write_err(fmt::format("vesk: {} only partly forgotten: cannot remove {}\n", id, joined(left)));
    return kExitFailure;
  }
  std::string line = fmt::format("{} forgotten", id);
  if (!removed.empty()) line += ": removed " + joined(removed);
  if (const auto discarded = discarded_items(messages, pulse); !discarded.empty()) {
    line += fmt::format("; discarded {}", joined(discarded));
  }
  write_out(line + "\n");
  return kExitOk;
}

}  // namespace tandrel
