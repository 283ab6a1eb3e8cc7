// `vesk hook PreToolUse`: the client asks this hook before each tool call of
// the session, and the hook lets the plugin's own calls run without a
// question or auto mode's safety check, which would otherwise stop every
// reply the model sends. It allows exactly:
//   - a Bash call whose command is one plain command (plain_command.h) that
//     runs vesk (by the name "vesk" or by this executable's own path) with
//     one of the commands below;
//   - a call of one of this plugin's own MCP tools.
// For anything else it says nothing, so the client asks as it would without
// the plugin. It says nothing in plan mode either, and nothing at all when
// the home's settings.json holds "allow_own_tools": false (or cannot be
// read).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/session/session_hook.h"

namespace tandrel {

// The vesk commands a session runs to talk to its peers.
inline constexpr std::string_view kOwnToolCommands[] = {"send", "reply", "ask", "alarm", "status", "log"};

// What the hook reads of its input; members that are missing or of another
// type stay empty.
struct ToolCall {
  std::string tool_name;
  std::optional<std::string> command;          // tool_input.command
  std::optional<std::string> mcp_server;       // mcp_server.name, "plugin:<plugin>:<server>"
  std::optional<std::string> permission_mode;  // "default", "auto", "plan", ...
};
ToolCall parse_tool_call(std::string_view input_text);

// Whether the command line runs one of kOwnToolCommands and nothing else.
// own_programs are the texts that name this executable (after quote
// removal): "vesk" and its paths.
bool is_own_command(std::string_view command, const std::vector<std::string>& own_programs);

// Whether the call is of an MCP tool of this plugin: its name is
// mcp__plugin_tandrel_<server>__<tool> and the server it names is the
// plugin's <server>.
bool is_own_mcp_tool(const ToolCall& call);

// Whether the hook allows the call.
bool allowed_without_asking(const ToolCall& call, const std::vector<std::string>& own_programs);

// Whether the hook may answer at all, from the text of the home's
// settings.json (nullopt: there is none).
bool own_tools_allowed(const std::optional<std::string>& settings_text);

// The hook's answer for its input: the allow decision, or nothing. Never
// throws; notes nothing.
HookOutcome run_permission_hook(std::string_view input_text);

}  // namespace tandrel
