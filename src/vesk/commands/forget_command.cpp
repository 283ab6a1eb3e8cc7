// `vesk forget <id>`: removes what a stopped listener left behind; the work
// is remove_stopped_listener's. `vesk forget --all` clears the whole home
// (clear_home), after a yes from the person at the terminal or with --force.
#include <fmt/format.h>

#include <iostream>
#include <string>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/layout/layout.h"
#include "platform/terminal.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/commands.h"
#include "vesk/home/home_clearing.h"
#include "vesk/home/listener_removal.h"
#include "vesk/listener/exit_status.h"

namespace tandrel {
namespace {

// Both forms of the command turn a refusal into a status here: only the kind unknown gets
// kExitUnknownListener, and every other kind ends as kExitFailure.
int refusal_status(const RemovalRefused& refusal) {
  return refusal.kind == RemovalRefusal::unknown ? kExitUnknownListener : kExitFailure;
}

// Looks first, asks second and clears last, so that the question can name the home and sum up what
// it holds. force is not handed to clear_home: it only stands in for the answer.
int forget_all(bool force) {
  const auto report = gather_status(std::nullopt, now_secs());
  if (!report) {
    write_err(fmt::format("vesk: cannot read the listeners: {}\n", report.error()));
    return kExitFailure;
  }
  const HomeSummary summary = summarize_home(*report);
  // A missing home counts as success, since there is nothing left to remove.
  if (!report->home) {
    write_out(fmt::format("nothing to clear: there is no home at {}\n", display_path(report->looked_in)));
    return kExitOk;
  }
  // Asked only when it would be done: a refusal comes first.
  if (summary.running.empty() && !force) {
    // Without a terminal nobody can answer, so piped input is never read as a yes: the command
    // fails and names --force as the other way.
    if (!platform::standard_input_is_terminal()) {
      write_err(fmt::format("vesk: forget --all removes everything vesk keeps in {} ({}); confirm at a terminal, "
                            "or give --force\n",
                            display_path(summary.home), summary_text(summary)));
      return kExitFailure;
    }
    // The question goes to standard error, which leaves standard output to the result line.
    write_err(fmt::format("Remove everything vesk keeps in {} ({})? Type yes to remove it: ",
                          display_path(summary.home), summary_text(summary)));
    std::string answer;
    // Only the exact lines yes and y agree. End of input, an empty line, Yes or a trailing space
    // count as no, and end with kExitFailure because nothing was done.
    if (!std::getline(std::cin, answer) || (answer != "yes" && answer != "y")) {
      write_err("vesk: nothing removed\n");
      return kExitFailure;
    }
  }
  // Also reached without a question while listeners run; the text and kind of a refusal then
  // decide what is printed and returned.
  const auto cleared = clear_home(*report);
  if (!cleared) {
    write_err(fmt::format("vesk: {}\n", cleared.error().text));
    return refusal_status(cleared.error());
  }
  write_out(*cleared + "\n");
  return kExitOk;
}

}  // namespace

int forget_command(const Arguments& arguments) {
  CommandParser parser("forget", "Remove what a stopped listener left: its perch (its directory, HOME/veskery/<id>: "
                                 "its record, its spool of waiting messages, its markers), its pulse file (its "
                                 "alarms, HOME/pulses/<id>.json) and its registry row. Refused while it runs, and "
                                 "while messages or alarms wait for it unless --force is given. With --all, clear "
                                 "the whole home.");
  std::string id;
  bool all = false;
  bool force = false;
  auto* id_option = parser.app.add_option("id", id, "listener id")->check(kListenerIdCheck);
  // excludes makes the parser reject an id given together with --all. It needs id_option, so the
  // id has to be declared first.
  parser.app
      .add_flag("--all", all,
                "clear the whole home: every listener's perch, spool and pulse file, the registry, the session "
                "claims and the settings; asks first, and is refused while any listener runs")
      ->excludes(id_option);
  parser.app.add_flag("--force", force,
                      "forget it even though messages or alarms wait for it (they are lost); with --all, without "
                      "asking");
  if (const auto status = parse_command(parser, arguments)) return *status;
  if (all) return forget_all(force);
  // The parser cannot mark the id as required, because --all goes without one; a missing id is
  // caught here, once --all has been dealt with.
  if (id.empty()) return usage_fault(parser, "a listener id is required, or --all for every one");

  const auto removed = remove_stopped_listener(id, force);
  if (!removed) {
    write_err(fmt::format("vesk: {}\n", removed.error().text));
    return refusal_status(removed.error());
  }
  write_out(*removed + "\n");
  return kExitOk;
}

}  // namespace tandrel
