// The commands that run a listener (poll, session) and the plugin's hook.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/base/output.h"
#include "platform/env.h"
#include "platform/standard_input.h"
#include "platform/terminal.h"
#include "vesk/output/colour_choice.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/command_shape.h"
#include "vesk/commands/commands.h"
#include "vesk/output/console_lines.h"
#include "vesk/listener/exit_status.h"
#include "vesk/listener/listener_thread.h"
#include "vesk/session/session_hook.h"
#include "vesk/session/session_listener.h"
#include "vesk/session/tool_permission.h"

namespace tandrel {
namespace {

// A listener's interval: at least 1 ms, since with 0 every wait for what no
// notification covers would end at once and the listener would spin. Texts that are no number are
// kDecimalCountCheck's to refuse.
const CLI::Validator kInterval(
    [](std::string& text) -> std::string {
      std::uint64_t value = 0;
      const char* end = text.data() + text.size();
      const auto [stop, error] = std::from_chars(text.data(), end, value);
      const bool zero = !text.empty() && error == std::errc() && stop == end && value == 0;
      return zero ? std::string("--interval-ms must be at least 1 (milliseconds between looks at what no change "
                                "notification covers)")
                  : std::string();
    },
    "MS");

// The hook's input is one small JSON object that the client writes and
// closes at once; the bound keeps a hook run by hand from a terminal within
// its time too.
constexpr std::chrono::milliseconds kHookInputBound{25};
constexpr std::size_t kMostHookInputBytes = 1 << 20;

// One line: whatever a note holds, it must not break into several.
std::string single_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

int poll_command(const Arguments& arguments) {
  CommandParser parser("poll",
                       "Run a listener in the foreground: event records on standard output, console lines on "
                       "standard error. It keeps its files in its perch (its directory, HOME/veskery/<id>: its "
                       "record, its spool of waiting messages, its markers) and watches its pulse file (its alarms, "
                       "HOME/pulses/<id>.json).",
                       ColourDefault::console_lines);
  CLI::App& command = parser.app;
  PollOptions poll;
  std::string action;
  std::optional<std::uint64_t> max_wait_secs;
  std::optional<std::uint32_t> client_pid;
  command.add_option("id", poll.vesk_id, "listener id")->required()->check(kListenerIdCheck);
  command.add_option("action", action, "what to do; only \"listen\"")->required()->check(CLI::IsMember({"listen"}));
  auto* live = command.add_flag("--live", poll.live, "live listener (records the working directory)");
  command
      .add_flag("--psyche", poll.psyche,
                "psyche listener: the companion of an id, <id>-psyche, which is sent that id's file-drop records "
                "(its records are never split)")
      ->excludes(live);
  command.add_flag("--takeover", poll.takeover,
                   "fresh start: skip the duplicate check, prepare the perch (the listener's directory, "
                   "HOME/veskery/<id>) afresh");
  command.add_option("--interval-ms", poll.interval_ms,
                     "longest time between looks at what no change notification covers, at least 1")
      ->capture_default_str()
      ->check(kDecimalCountCheck)
      ->check(kInterval);
  command.add_option("--max-wait-secs", max_wait_secs, "lifetime limit in seconds (default: none)")
      ->check(kDecimalCountCheck);
  command.add_flag("--one-shot", poll.one_shot, "return after the first batch of delivered messages");
  command.add_option("--parent", poll.parent_id, "explicit parent id for a nested listener")->check(kListenerIdCheck);
  command.add_option("--session-id", poll.session_id, "the assistant session's id to record");
  command.add_option("--mode", poll.mode, "free text recorded in info.json and status")->capture_default_str();
  command.add_option("--client-pid", client_pid,
                     "the assistant's client that reads the output: end once it has ended, and write no faster "
                     "than it takes output");
  if (const auto status = parse_command(parser, arguments)) return *status;
  poll.color = parser.colour;
  poll.max_wait_secs = max_wait_secs;
  poll.client_pid = client_pid;
  return run_listener_guarded(poll);
}

int session_command(const Arguments& arguments) {
  CommandParser parser("session",
                       "Run the listener of the assistant session started here (what the tandrel plugin's monitor "
                       "runs).",
                       ColourDefault::console_lines);
  SessionListenerOptions session;
  parser.app.add_option("--session-id", session.session_id,
                        "the session's id (default: VESK_SESSION_ID, else CLAUDE_CODE_SESSION_ID)");
  parser.app.add_option("--interval-ms", session.interval_ms,
                        "longest time between looks at what no change notification covers")
      ->capture_default_str()
      ->check(kDecimalCountCheck);
  if (const auto status = parse_command(parser, arguments)) return *status;
  session.color = parser.colour;
  return run_session_listener(session);
}

// Whatever happens it ends with status 0 and says at most one line on
// standard error: a failing hook must not disturb the session. So it takes
// its arguments without the parser, which would end bad ones with status 2.
int hook_command(const Arguments& arguments) {
  // The parser only describes the command, for its help and completions.
  CommandParser parser("hook", "Run by the assistant's hooks with the hook's JSON on standard input; always exits 0.");
  std::string described_event;
  parser.app.add_option("event", described_event, "the hook's event")
      ->required()
      ->check(CLI::IsMember({"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd", "PreToolUse"}));
  if (const auto recorded = record_shape_if_asked(parser.app, parser.name)) return *recorded;
  const std::string event = arguments.empty() ? std::string() : arguments[0];
  if (event == "--help" || event == "-h") {
    write_out("Usage: vesk hook <SessionStart|UserPromptSubmit|Stop|SessionEnd|PreToolUse>\n"
              "Run by the assistant's hooks with the hook's JSON on standard input; always exits 0.\n");
    return kExitOk;
  }
  const std::string input = platform::read_standard_input(kHookInputBound, kMostHookInputBytes);
  const HookOutcome outcome = event == "PreToolUse" ? run_permission_hook(input) : run_hook(event, input);
  try {
    if (!outcome.out.empty()) write_out(outcome.out);
    if (!outcome.note.empty()) write_err(single_line(outcome.note) + "\n");
  } catch (...) {
    // The client closed our streams; nothing is left to tell.
  }
  return kExitOk;
}

}  // namespace tandrel
