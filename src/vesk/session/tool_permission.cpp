#include "vesk/session/tool_permission.h"

#include <algorithm>
#include <filesystem>

#include "common/base/env_text.h"
#include "common/base/json_text.h"
#include "common/layout/home.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/shell_path.h"
#include "vesk/session/plain_command.h"

namespace tandrel {
namespace {

constexpr std::string_view kPluginName = "tandrel";
constexpr std::string_view kSettingKey = "allow_own_tools";

std::optional<std::string> string_at(const JsonValue& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Names as the client makes them for an MCP server and its tools.
bool is_tool_name_text(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The texts that run this executable: "vesk" on the session's PATH (the
// start hook put this executable's folder first there), this executable's
// path as the start hook told the model when it could not, and the path the
// plugin's own commands name.
std::vector<std::string> own_programs() {
  std::vector<std::string> programs{"vesk"};
  if (const auto executable = platform::current_executable_path()) {
    programs.push_back(platform::shell_path_text(*executable));
  }
  if (const auto root = env_text("CLAUDE_PLUGIN_ROOT"); root && !root->empty()) {
    programs.push_back(platform::shell_path_text(platform::path_from_utf8(*root) / "vesk"));
  }
  return programs;
}

// The home's settings.json, nullopt when there is none. A home or a file
// that cannot be read gives a text no reader accepts.
std::optional<std::string> settings_text() {
  const std::optional<Home> home = existing_home();
  if (!home) return std::nullopt;
  auto text = platform::read_file(home->settings());
  if (!text && text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::move(text).value_or(std::string());
}

constexpr std::string_view kAllowAnswer =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
    R"("permissionDecisionReason":"tandrel: the plugin's own command"}})"
    "\n";

}  // namespace

ToolCall parse_tool_call(std::string_view input_text) {
  const std::optional<JsonValue> document = parse_json(input_text);
  if (!document || !document->is_object()) return {};
  ToolCall call;
  call.tool_name = string_at(*document, "tool_name").value_or("");
  if (const auto input = document->find("tool_input"); input != document->end()) {
    call.command = string_at(*input, "command");
  }
  if (const auto server = document->find("mcp_server"); server != document->end()) {
    call.mcp_server = string_at(*server, "name");
  }
  call.permission_mode = string_at(*document, "permission_mode");
  return call;
}

bool is_own_command(std::string_view command, const std::vector<std::string>& own_programs) {
  const auto words = plain_command_words(command);
  if (!words || words->size() < 2) return false;
  if (std::ranges::find(own_programs, (*words)[0]) == own_programs.end()) return false;
  return std::ranges::find(kOwnToolCommands, std::string_view((*words)[1])) != std::end(kOwnToolCommands);
}

bool is_own_mcp_tool(const ToolCall& call) {
  if (!call.mcp_server) return false;
  const std::string server_prefix = "plugin:" + std::string(kPluginName) + ":";
  if (!call.mcp_server->starts_with(server_prefix)) return false;
  const std::string server = call.mcp_server->substr(server_prefix.size());
  if (!is_tool_name_text(server)) return false;
  const std::string tool_prefix = "mcp__plugin_" + std::string(kPluginName) + "_" + server + "__";
  return call.tool_name.starts_with(tool_prefix) && is_tool_name_text(call.tool_name.substr(tool_prefix.size()));
}

bool allowed_without_asking(const ToolCall& call, const std::vector<std::string>& own_programs) {
  // Plan mode runs nothing that acts; an answer here must not undo that.
  if (call.permission_mode == "plan") return false;
  if (call.tool_name == "Bash") return call.command && is_own_command(*call.command, own_programs);
  return is_own_mcp_tool(call);
}

bool own_tools_allowed(const std::optional<std::string>& settings_text) {
  if (!settings_text) return true;
  const std::optional<JsonValue> settings = parse_json(*settings_text);
  if (!settings || !settings->is_object()) return false;
  const auto member = settings->find(kSettingKey);
  if (member == settings->end()) return true;
  return member->is_boolean() && member->get<bool>();
}

HookOutcome run_permission_hook(std::string_view input_text) {
  try {
    const ToolCall call = parse_tool_call(input_text);
    // Most calls are of other tools: they are let go before anything is
    // looked up.
    if (call.tool_name != "Bash" && !call.tool_name.starts_with("mcp__")) return {};
    if (!allowed_without_asking(call, own_programs())) return {};
    if (!own_tools_allowed(settings_text())) return {};
    return HookOutcome{std::string(kAllowAnswer), {}};
  } catch (...) {
    // Whatever failed, the client asks as it would without us.
    return {};
  }
}

}  // namespace tandrel
