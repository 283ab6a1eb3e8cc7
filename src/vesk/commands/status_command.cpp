// `vesk status`: every listener of the home, or one in detail.
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/layout/layout.h"
#include "platform/env.h"
#include "platform/terminal.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/commands.h"
#include "vesk/listener/exit_status.h"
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

}  // namespace

int status_command(const Arguments& arguments) {
  CommandParser parser("status", "Show every listener: running, stopped or never started, idle or busy, messages "
                                 "waiting, alarms pending.");
  std::optional<std::string> id;
  bool json = false;
  parser.app.add_option("id", id, "show this listener alone, in detail")->check(kListenerIdCheck);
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
  if (json) {
    write_out(status_json(*report, id.has_value()));
  } else if (unknown) {
    write_err(fmt::format("vesk: nothing is known of a listener {} in {}\n", *id, display_path(report->looked_in)));
  } else {
    write_out(id ? status_detail(*report) : status_table(*report, table_width()));
    if (!id) {
      if (const auto own = own_session_listener()) write_out(fmt::format("this session is {}\n", *own));
    }
  }
  return unknown ? kExitUnknownListener : kExitOk;
}

}  // namespace tandrel
