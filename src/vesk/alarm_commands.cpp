// The commands about alarms: add one, list those pending.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/home_view.h"
#include "common/layout.h"
#include "common/output.h"
#include "common/perch_path.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "vesk/alarm_claims.h"
#include "vesk/command_line.h"
#include "vesk/commands.h"
#include "vesk/due_time.h"
#include "vesk/exit_status.h"
#include "vesk/new_alarm.h"
#include "vesk/pulse_file.h"

namespace tandrel {

// The id and the time are checked before anything is stored. A fault in either goes through
// usage_fault, while a failed store returns kExitFailure.
int alarm_command(const Arguments& arguments) {
  CommandParser parser("alarm", "Add an alarm to a listener's pulse file: vesk alarm [<id>] <when> <message>. "
                                "Inside an assistant session the id defaults to the session's listener. A message "
                                "that starts with a dash goes after --.");
  std::vector<std::string> positionals;
  parser.app
      .add_option("arguments", positionals,
                  "[id] when message; when is epoch seconds, +90s / +5m / +2h / +1d, or an RFC 3339 time with its "
                  "zone (2030-01-01T10:00:00Z, 2030-01-01T10:00:00+01:00)")
      ->required()
      ->expected(2, 3);
  // Past this point there are two or three positionals, which the indexing below relies on.
  if (const auto status = parse_command(parser, arguments, DashText::after_separator)) return *status;

  std::optional<std::string> given_id;
  if (positionals.size() == 3) given_id = positionals[0];
  // Time and message are counted from the end, so the optional id does not shift them: in both
  // "+5m tea" and "owl +5m tea" the time is "+5m" and the message "tea".
  const std::string& when = positionals[positionals.size() - 2];
  const std::string& message = positionals.back();
  if (given_id) {
    if (const auto fault = listener_id_fault(*given_id)) return usage_fault(parser, *fault);
  }
  // An id on the command line wins; the session's listener is looked up only without one.
  const std::optional<std::string> id = given_id ? given_id : own_session_listener();
  if (!id) return usage_fault(parser, "no listener id given, and no assistant session's listener to default to");
  // One reading serves both the parsing and the past check below. With now at 1000, +90s is due at
  // 1090, while an alarm due at 900 is stored and reported as past.
  const std::int64_t now = now_secs();
  const auto due = parse_due_epoch(when, now);
  if (!due) return usage_fault(parser, due.error());
  const auto stored = add_alarm(*id, *due, message, UnreadablePulseFile::refuse);
  if (!stored) {
    write_err(fmt::format("vesk: alarm not added: {}\n", stored.error()));
    return kExitFailure;
  }
  // A time already past is taken, and fires at once: say so.
  write_err(fmt::format("alarm for {} due at {}{} stored in {}\n", *id, local_rfc3339(*due),
                        *due < now ? " (past: due now)" : "", path_text(stored->pulse_file)));
  return kExitOk;
}

// Only looks: it resolves paths without creating the home or its
// directories.
int alarms_command(const Arguments& arguments) {
  CommandParser parser("alarms", "List a listener's pending alarms: epoch seconds, local time, message.");
  std::string id;
  parser.app.add_option("id", id, "listener id")->required()->check(kListenerIdCheck);
  if (const auto status = parse_command(parser, arguments)) return *status;

  // Without a home nothing is loaded and the list is empty, which is reported like a listener with
  // no alarms.
  const auto home = existing_home();
  const std::vector<Alarm> alarms =
      home ? unfired_alarms_unchanged(load_pulse_file(pulse_file_in(pulses_dir_in(*home), id)).alarms,
                                      perch_path_in(veskery_dir_in(*home), id))
           : std::vector<Alarm>{};
  // The notice goes through write_err and the rows through write_out, so a program reading the
  // rows gets no stray text when nothing is pending. The status is kExitOk either way.
  if (alarms.empty()) write_err(fmt::format("no alarms pending for {}\n", id));
  for (const Alarm& alarm : alarms) {
    write_out(fmt::format("{}\t{}\t{}\n", alarm.epoch, local_rfc3339(alarm.epoch), one_line(alarm.message)));
  }
  return kExitOk;
}

}  // namespace tandrel
