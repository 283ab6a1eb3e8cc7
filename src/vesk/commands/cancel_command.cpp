// `vesk cancel <id> <due> [<message>]`: removes one pending alarm, named as
// `vesk alarms` lists it: by its epoch (or its due time), and by its message
// when several are due at that second.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/one_line.h"
#include "common/base/output.h"
#include "common/base/time_text.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "vesk/alarms/alarm_cancel.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/commands.h"
#include "vesk/alarms/due_time.h"
#include "vesk/listener/exit_status.h"

namespace tandrel {
namespace {

std::string quoted_text(const std::string& text) { return one_line(text, OneLine::quoted); }

}  // namespace

int cancel_command(const Arguments& arguments) {
  CommandParser parser("cancel", "Cancel one pending alarm of a listener, named as 'vesk alarms <id>' lists it: by "
                                 "its epoch or due time, and by its message too when several are due at that second. "
                                 "A message that starts with a dash goes after --.");
  std::string id, due_text;
  std::optional<std::string> message;
  parser.app.add_option("id", id, "listener id")->required()->check(kListenerIdCheck);
  parser.app.add_option("due", due_text, "the alarm's epoch seconds, or its due time with its zone "
                                         "(2030-01-01T10:00:00+00:00)")->required();
  parser.app.add_option("message", message, "the alarm's message, exactly");
  if (const auto status = parse_command(parser, arguments, DashText::after_separator)) return *status;
  // A time relative to now names no alarm that exists.
  if (due_text.starts_with('+')) {
    return usage_fault(parser, fmt::format("'{}' is relative to now; name the alarm by the epoch that 'vesk alarms "
                                           "{}' lists",
                                           due_text, id));
  }
  const auto due = parse_due_epoch(due_text, now_secs());
  if (!due) return usage_fault(parser, due.error());

  const auto home = existing_home();
  std::expected<AlarmCancel, std::string> outcome = AlarmCancel{};
  if (home) {
    outcome = cancel_alarm(home->pulse_file(id), home->perch(id).dir, *due, message);
  }
  if (!outcome) {
    write_err(fmt::format("vesk: no alarm cancelled: {}\n", outcome.error()));
    return kExitFailure;
  }
  const std::string when = fmt::format("{} ({})", *due, local_rfc3339(*due));
  switch (outcome->result) {
    case AlarmCancel::Result::cancelled: {
      std::string line =
          fmt::format("cancelled the alarm of {} due at {}: {}", id, when, quoted_text(outcome->alarm.message));
      if (outcome->identical_left > 0) {
        line += fmt::format(" ({} more just like it still pending)", outcome->identical_left);
      }
      write_out(line + "\n");
      return kExitOk;
    }
    case AlarmCancel::Result::ambiguous: {
      std::string listed;
      for (const std::string& text : outcome->messages) listed += "\n  " + quoted_text(text);
      write_err(fmt::format("vesk: no alarm cancelled: {} alarms of {} are due at {}:{}\nName one by its message "
                            "too, as in: vesk cancel {} {} {}\n",
                            outcome->messages.size(), id, when, listed, id, *due,
                            quoted_text(outcome->messages.front())));
      return kExitFailure;
    }
    case AlarmCancel::Result::not_found:
      break;
  }
  write_err(fmt::format("vesk: no pending alarm of {} is due at {}{}; 'vesk alarms {}' lists them\n", id, when,
                        message ? " with that message" : "", id));
  return kExitFailure;
}

}  // namespace tandrel
