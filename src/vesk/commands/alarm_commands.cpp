// The commands about alarms: add one, list those pending.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>
#include <tuple>

#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/base/time_text.h"
#include "common/base/utf8.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "vesk/alarms/alarm_claims.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/commands.h"
#include "vesk/alarms/due_time.h"
#include "vesk/listener/exit_status.h"
#include "vesk/alarms/new_alarm.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {

// An epoch this far before now is most likely a slip (-5 for +5s, a
// millisecond count cut short): taken, and due at once, with a word about it.
constexpr std::int64_t kFarPastSeconds = 24 * 60 * 60;

int alarm_command(const Arguments& arguments) {
  CommandParser parser("alarm", "Add an alarm to a listener's pulse file (HOME/pulses/<id>.json, which its listener "
                                "watches): vesk alarm [<id>] <when> <message>. Inside an assistant session the id "
                                "defaults to the session's listener. A message that starts with a dash goes after --.");
  parser.usage = "vesk alarm [OPTIONS] [<id>] <when> <message>";
  std::vector<std::string> positionals;
  parser.app
      .add_option("arguments", positionals,
                  "[<id>] <when> <message>; the message - reads it from standard input; when is epoch seconds, "
                  "+90s / +5m / +2h / +1d / +1w / +1h30m, or an RFC 3339 time with its zone (2030-01-01T10:00:00Z, "
                  "2030-01-01T10:00:00+01:00)");
  if (const auto status = parse_command(parser, arguments, DashText::after_separator)) return *status;

  if (positionals.size() > 3) {
    return usage_fault(parser, fmt::format("it takes at most three arguments, [<id>] <when> <message>, and was given "
                                           "{}; a message of several words goes in quotes",
                                           positionals.size()));
  }
  // Two arguments whose second is the due time: the id and the time, and no
  // message.
  if (positionals.size() == 2 && !parse_due_epoch(positionals[0], now_secs()) &&
      parse_due_epoch(positionals[1], now_secs())) {
    return usage_fault(parser, fmt::format("the message is missing: vesk alarm {} {} <message>", positionals[0],
                                           positionals[1]));
  }
  if (positionals.size() < 2) {
    return usage_fault(parser, positionals.empty() ? "a due time and a message are needed: vesk alarm [<id>] <when> "
                                                     "<message>"
                                                   : "the message is missing: vesk alarm [<id>] <when> <message>");
  }

  std::optional<std::string> given_id;
  if (positionals.size() == 3) given_id = positionals[0];
  const std::string& when = positionals[positionals.size() - 2];
  const std::string& message = positionals.back();
  if (given_id) {
    if (const auto fault = listener_id_fault(*given_id)) return usage_fault(parser, *fault);
  }
  const auto text = message_text(message);
  if (!text) return usage_fault(parser, text.error());
  const std::optional<std::string> id = given_id ? given_id : own_session_listener();
  if (!id) return usage_fault(parser, "no listener id given, and no assistant session's listener to default to");
  const std::int64_t now = now_secs();
  const auto due = parse_due_epoch(when, now);
  if (!due) return usage_fault(parser, due.error());
  const auto stored = add_alarm(Home{home_dir()}, *id, *due, *text, UnreadablePulseFile::refuse);
  if (!stored) {
    write_err(fmt::format("vesk: alarm not added: {}\n", stored.error()));
    return kExitFailure;
  }
  // A time already past is taken, and fires at once: the line says so.
  write_out(stored_alarm_text(*id, *due, now, *stored) + "\n");
  if (when.find_first_not_of("-0123456789") == std::string::npos && *due < now - kFarPastSeconds) {
    write_err(fmt::format("vesk alarm: note: {} is {} ({}): the alarm is due now. For a time from now, write + and a "
                          "duration: +5m, +2h\n",
                          when, local_rfc3339(*due), relative_time(*due, now)));
  }
  return kExitOk;
}

namespace {

// Earliest first; alarms due at the same second keep the file's order.
std::vector<Alarm> by_due_time(std::vector<Alarm> alarms) {
  std::vector<std::size_t> order(alarms.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&alarms](std::size_t a, std::size_t b) { return std::tie(alarms[a].epoch, a) < std::tie(alarms[b].epoch, b); });
  std::vector<Alarm> sorted;
  for (const std::size_t index : order) sorted.push_back(std::move(alarms[index]));
  return sorted;
}

}  // namespace

// Only looks: it resolves paths without creating the home or its
// directories.
int alarms_command(const Arguments& arguments) {
  CommandParser parser("alarms", "List a listener's pending alarms, earliest first: epoch seconds, local time "
                                 "(marked overdue when past), message. 'vesk cancel <id> <epoch>' cancels one.");
  std::string id;
  bool json = false;
  CLI::Option* id_option =
      parser.app.add_option("id", id, "listener id (default: the session's listener inside an assistant session)")
          ->check(kListenerIdCheck);
  parser.app.add_flag("--json", json, "JSON for tools: the alarms with epoch (seconds), message, overdue");
  if (const auto status = parse_command(parser, arguments)) return *status;
  if (id_option->count() == 0) {
    const auto own = own_session_listener();
    if (!own) return usage_fault(parser, "no listener id given, and no assistant session's listener to default to");
    id = *own;
  }

  const std::int64_t now = now_secs();
  const auto home = existing_home();
  const std::vector<Alarm> alarms =
      home ? by_due_time(unfired_alarms_unchanged(load_pulse_file(home->pulse_file(id)).alarms, home->perch(id).dir))
           : std::vector<Alarm>{};
  // Due and not yet fired: no listener of the id has run since.
  const auto overdue = [now](const Alarm& alarm) { return alarm.epoch <= now; };
  if (json) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const Alarm& alarm : alarms) {
      items.push_back({{"epoch", alarm.epoch}, {"message", alarm.message}, {"overdue", overdue(alarm)}});
    }
    write_out(listing_json(id, now, "alarms", std::move(items)));
    return kExitOk;
  }
  if (alarms.empty()) {
    write_err(fmt::format("no alarms pending for {}\n", id));
    return kExitOk;
  }
  std::string text = "EPOCH\tDUE\tMESSAGE\n";
  for (const Alarm& alarm : alarms) {
    text += fmt::format("{}\t{}{}\t{}\n", alarm.epoch, local_rfc3339(alarm.epoch), overdue(alarm) ? " (overdue)" : "",
                        listing_field(alarm.message));
  }
  write_out(text);
  return kExitOk;
}

}  // namespace tandrel
