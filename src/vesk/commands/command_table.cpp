/*
 * Maps the first word of a command line to a function and runs it with the words that follow. The
 * visible table feeds the help overview, the spelling suggestions and command_table(), while the
 * hidden one is consulted only when a name is looked up for running. run_vesk handles the global
 * forms (none, version, help, stray option) before it looks up a command, and passes on the status
 * the command returns. Help that was asked for goes to standard output with kExitOk; a usage error
 * goes to standard error with kExitUsage.
 */
#include "vesk/commands/command_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/base/closest_match.h"
#include "common/base/output.h"
#include "vesk/commands/command_line.h"
#include "vesk/listener/exit_status.h"
#include "vesk/output/version.h"

namespace tandrel {
namespace {

// The order here is the order of the overview's list and of the names offered by completion.
constexpr Command kCommands[] = {
    {"poll", "run a listener in the foreground", poll_command},
    {"session", "run the listener of the assistant session started here", session_command},
    {"hook", "what the plugin's hooks run; always exits 0", hook_command},
    {"send", "send a message to an agent", send_command},
    {"ask", "send a question to an agent and wait for its answer", ask_command},
    {"reply", "answer a message, by its id", reply_command},
    {"log", "list the messages kept in the home's history, or search them", log_command},
    {"alarm", "add an alarm", alarm_command},
    {"alarms", "list a listener's pending alarms", alarms_command},
    {"cancel", "cancel one pending alarm", cancel_command},
    {"spool", "list the messages waiting in a listener's spool", spool_command},
    {"status", "show the listeners that run (--all: every one), or one in detail", status_command},
    {"stop", "ask a running listener to end, and wait for it", stop_command},
    {"forget", "remove a stopped listener's perch, pulse file and registry row (--all: clear the home)",
     forget_command},
    {"mcp", "serve send, status and alarm as MCP tools on standard input and output", mcp_command},
    {"bridge", "run this home's bridge to the other machines", bridge_command},
    {"completion", "print the completion script of bash, zsh, fish or powershell", completion_command},
    {"version", "print the version (as vesk --version and vesk -V do)", version_command},
};

// Run by the completion scripts and the build, not by people: in no list.
constexpr Command kHiddenCommands[] = {
    {"__complete", "", complete_command},
    {"__manual", "", manual_command},
};

std::string overview() {
  std::string text = fmt::format(
      "vesk {}: the tandrel listener. Brings alarms, messages from other agents and dropped session files to an "
      "assistant session as event records on standard output.\n\n"
      "Usage: vesk <command> [options] [arguments]\n\nCommands:\n",
      kVeskVersion);
  // Pads names to the longest one so that the summaries line up: "completion" makes the width 10,
  // so "ask" is followed by seven spaces of padding and the two of the format.
  std::size_t width = 0;
  for (const Command& command : kCommands) width = std::max(width, command.name.size());
  for (const Command& command : kCommands) {
    text += fmt::format("  {:<{}}  {}\n", command.name, width, command.summary);
  }
  text +=
      "\nRun 'vesk <command> --help' (or 'vesk help <command>') for a command's options; 'vesk --version' prints "
      "the version.\nA message that starts with a dash goes after --, as in: vesk send web -- \"-1 is the "
      "answer\"\n";
  return text;
}

// The pointer leads into one of the static tables, so it stays valid for the whole run; nullptr
// means that neither table has the name. The match is exact, case included.
const Command* find_command(std::string_view name) {
  if (const auto found = std::ranges::find(kCommands, name, &Command::name); found != std::end(kCommands)) {
    return found;
  }
  const auto hidden = std::ranges::find(kHiddenCommands, name, &Command::name);
  return hidden == std::end(kHiddenCommands) ? nullptr : hidden;
}

int unknown_command(std::string_view name) {
  std::string text = fmt::format("vesk: \"{}\" is not a vesk command.", name);
  if (const auto closest = closest_command(name)) text += fmt::format(" Did you mean \"{}\"?", *closest);
  write_err(text + "\nRun 'vesk help' for the list of commands.\n");
  return kExitUsage;
}

}  // namespace

int version_command(const Arguments& arguments) {
  CommandParser parser("version", "Print the version of this vesk.");
  // A status here means that parsing has already settled the outcome, such as help or a bad
  // argument, so the version must not be printed after it.
  if (const auto status = parse_command(parser, arguments)) return *status;
  write_out(fmt::format("vesk {}\n", kVeskVersion));
  return kExitOk;
}

std::span<const Command> command_table() { return kCommands; }

std::optional<std::string_view> closest_command(std::string_view name) {
  std::vector<std::string> names;
  for (const Command& command : kCommands) names.emplace_back(command.name);
  const std::vector<std::string> closest = closest_matches(name, names, 1);
  if (closest.empty()) return std::nullopt;
  // Looks the match up again to return the table's own text: a view of closest or names would
  // dangle once this function returns. The result is dereferenced unchecked, which relies on
  // closest_matches returning one of the names it was given.
  return std::ranges::find(kCommands, closest.front(), &Command::name)->name;
}

int run_vesk(const Arguments& arguments) {
  if (arguments.empty()) {
    write_err("vesk: a command is required.\n\n" + overview());
    return kExitUsage;
  }
  const std::string& first = arguments[0];
  // Needs the check for empty arguments above, since begin() + 1 would otherwise pass the end. For
  // "send web hi", first is "send" and rest is "web", "hi".
  const Arguments rest(arguments.begin() + 1, arguments.end());
  if (first == "--version" || first == "-V") return version_command(rest);
  if (first == "--help" || first == "-h" || (first == "help" && rest.empty())) {
    write_out(overview());
    return kExitOk;
  }
  if (first == "help") {
    // rest has at least one word here, because a bare "help" was answered above. "help send" runs
    // send with "--help", so its own parser writes the text; words after the command's name are
    // ignored.
    const Command* command = find_command(rest[0]);
    return command ? command->run({"--help"}) : unknown_command(rest[0]);
  }
  // Comes after the version and help forms, which also start with a dash and would be refused
  // here.
  if (first.starts_with('-')) {
    write_err(fmt::format("vesk: unknown option \"{}\"; options follow the command.\nRun 'vesk help' for the list "
                          "of commands.\n",
                          first));
    return kExitUsage;
  }
  const Command* command = find_command(first);
  return command ? command->run(rest) : unknown_command(first);
}

}  // namespace tandrel
