// `vesk status`: every listener of the home, or one in detail.
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>

#include "common/base/clock.h"
#include "common/base/message_id.h"
#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/store/history.h"
#include "platform/env.h"
#include "platform/terminal.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/commands.h"
#include "vesk/listener/exit_status.h"
#include "vesk/home/message_view.h"
#include "vesk/home/status_report.h"
#include "vesk/home/status_view.h"

namespace tandrel {
namespace {

// The table's width: COLUMNS when it holds a number, else the terminal's
// width, else (output to a file or a pipe) room for every column.
std::size_t table_width() {
  constexpr std::size_t kUnlimited = 1000;
  if (const auto columns = platform::get_env("COLUMNS")) {
    std::size_t width = 0;
    const auto [stop, error] = std::from_chars(columns->data(), columns->data() + columns->size(), width);
    if (error == std::errc() && stop == columns->data() + columns->size() && width > 0) return width;
  }
  return platform::terminal_columns().value_or(kUnlimited);
}

// `vesk status <message id>`, for an id that names no listener: the
// message's last state, as the history keeps it. nullopt when the history
// holds no such message.
std::optional<int> message_status(const std::string& msg_id, bool json) {
  if (!is_message_id(msg_id)) return std::nullopt;
  const std::optional<Home> home = existing_home();
  if (!home) return std::nullopt;
  const auto found = find_message(home->history(), msg_id);
  if (!found || !*found) return std::nullopt;
  if (json) {
    nlohmann::ordered_json document;
    add_home_json(document);
    document["now"] = now_secs();
    document["message"] = message_json(**found);
    write_out(document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  } else {
    write_out(message_detail(**found));
  }
  return kExitOk;
}

}  // namespace

int status_command(const Arguments& arguments) {
  CommandParser parser("status", "Show the listeners that run (with --all every one: running, stopped or never "
                                 "started), idle or busy, messages waiting, alarms pending.");
  std::optional<std::string> id;
  bool json = false;
  bool all = false;
  parser.app.add_option("id", id, "show this listener alone, in detail; or a message, by its id (k3v9x2m)")
      ->check(kListenerIdCheck);
  parser.app.add_flag("--all", all,
                      "also the listeners that have stopped and the ids that only have messages or alarms waiting "
                      "(never started)");
  bool local = false;
  parser.app.add_flag("--json", json, "JSON for tools: snake_case keys, epoch seconds");
  parser.app.add_flag("--local", local, "this machine's listeners only, not those of the machines its bridge reaches");
  if (const auto status = parse_command(parser, arguments)) return *status;

  auto report = gather_status(id, now_secs());
  if (!report) {
    write_err(fmt::format("vesk: cannot read the listeners: {}\n", report.error()));
    return kExitFailure;
  }
  if (!local && !id) add_other_machines(*report);
  // Nothing at all is known of an id that never had a perch, a registry
  // row, alarms or messages: a status of its own, as systemctl's for a unit
  // it cannot find.
  const bool unknown = id && report->listeners.empty();
  // An id that names no listener may be a message's.
  if (unknown) {
    if (const auto shown = message_status(*id, json)) return *shown;
  }
  // People first look for who runs; the rest waits for --all.
  const std::size_t left_out = id || all ? 0 : keep_running(*report);
  const std::optional<std::string> own = own_session_listener();
  if (json) {
    write_out(status_json(*report, id.has_value(), own, left_out));
  } else if (unknown) {
    write_err(fmt::format("vesk: nothing is known of a listener {} in {}\n", *id, display_path(report->looked_in)));
  } else if (!id && report->home && report->listeners.empty() && left_out > 0) {
    write_out(fmt::format("no listener runs in {}; {} stopped or never started (vesk status --all lists them)\n",
                          display_path(report->looked_in), left_out));
  } else {
    write_out(id ? status_detail(*report) : status_table(*report, table_width()));
    if (!id && left_out > 0) {
      write_out(fmt::format("{} more stopped or never started: vesk status --all\n", left_out));
    }
    if (!id && own) write_out(fmt::format("this session is {}\n", *own));
  }
  return unknown ? kExitUnknownListener : kExitOk;
}

}  // namespace tandrel
