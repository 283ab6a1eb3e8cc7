// The plugin's monitor and hook commands as the assistant's client runs them:
// ${CLAUDE_PLUGIN_ROOT} expanded to a plugin folder that holds the built
// executable under its own name (vesk, or vesk.exe on Windows, where the
// commands' "vesk" must find it).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "common/base/clock.h"
#include "common/store/stored_listing.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/shell_path.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The words of a shell command made of plain and double-quoted words, which
// is all the monitor's command holds.
std::vector<std::string> shell_words(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (const char c : command) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::string expand_root(std::string text, const std::string& root) {
  const std::string variable = "${CLAUDE_PLUGIN_ROOT}";
  for (auto at = text.find(variable); at != std::string::npos; at = text.find(variable)) text.replace(at, variable.size(), root);
  return text;
}

class PluginCommands : public ::testing::Test {
 protected:
  PluginCommands() {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(project_);
    std::filesystem::copy_file(vesk_executable(), root_ / vesk_executable().filename());
  }

  json plugin_file(const std::string& name) const {
    return json::parse(read_text(std::filesystem::path(VESK_PLUGIN_DIR) / name));
  }

  platform::EnvironmentList session_env() const {
    platform::EnvironmentList env;
    for (const auto& [name, value] : platform::environment()) {
      if (name != "TANDREL_HOME" && name != "VESK_SESSION_ID" && name != "CLAUDE_PROJECT_DIR") env.emplace_back(name, value);
    }
    env.emplace_back("TANDREL_HOME", platform::path_to_utf8(dir_.path() / "home"));
    env.emplace_back("CLAUDE_CODE_SESSION_ID", "session-1");
    env.emplace_back("CLAUDE_PID", std::to_string(platform::current_pid()));  // this test stands for the client
    env.emplace_back("CLAUDE_PLUGIN_ROOT", platform::path_to_utf8(root_));
    return env;
  }

  // Runs the hook of the event as hooks.json gives it (a program and its
  // arguments, no shell), with the hook's JSON on standard input.
  int run_hook(const std::string& event, const json& input) const {
    const json hook = plugin_file("hooks/hooks.json").at("hooks").at(event).at(0).at("hooks").at(0);
    const std::string root = platform::path_to_utf8(root_);
    std::vector<std::string> args;
    for (const auto& arg : hook["args"]) args.push_back(expand_root(arg.get<std::string>(), root));
    write_text(dir_.path() / "hook-input.json", input.dump());
    auto child = platform::spawn(platform::SpawnRequest{
        platform::path_from_utf8(expand_root(hook["command"].get<std::string>(), root)), args, session_env(), project_,
        platform::StreamTarget::to_file(dir_.path() / "hook-input.json"),
        platform::StreamTarget::to_file(dir_.path() / "hook-out"),
        platform::StreamTarget::to_file(dir_.path() / "hook-err")});
    EXPECT_TRUE(child.has_value()) << child.error().message();
    return child ? child->wait().value_or(-1) : -1;
  }

  TempDir dir_;
  std::filesystem::path root_ = dir_.path() / "plugin" / "tandrel";
  std::filesystem::path project_ = dir_.path() / "proj";
};

TEST_F(PluginCommands, TheMonitorRunsTheSessionsListenerAndTheHooksReachIt) {
  const json monitor = plugin_file("monitors/monitors.json").at(0);
  const std::vector<std::string> words =
      shell_words(expand_root(monitor["command"].get<std::string>(), platform::path_to_utf8(root_)));
  ASSERT_GE(words.size(), 2u);
  platform::EnvironmentList env = session_env();
  std::vector<std::pair<std::string, std::string>> extra(env.begin(), env.end());
  ChildProcess listener(platform::path_from_utf8(words[0]), {words.begin() + 1, words.end()}, extra, project_);
  ASSERT_TRUE(listener.wait_for_err("READY:proj (", 20s)) << listener.err();

  const std::string project = platform::path_to_utf8(project_);
  // A peer that listened here before: known to senders.
  std::filesystem::create_directories(dir_.path() / "home" / "veskery" / "peer" / "inbox");
  ASSERT_EQ(run_hook("SessionStart", {{"session_id", "session-1"}, {"cwd", project},
                                      {"hook_event_name", "SessionStart"}, {"source", "startup"}}),
            0);
  EXPECT_NE(read_text(dir_.path() / "hook-out").find("listener id is proj."), std::string::npos)
      << read_text(dir_.path() / "hook-out") << read_text(dir_.path() / "hook-err");
  for (const char* event : {"UserPromptSubmit", "Stop"}) {
    EXPECT_EQ(run_hook(event, {{"session_id", "session-1"}, {"cwd", project}, {"hook_event_name", event}}), 0) << event;
  }
  // The session ends: its listener stops cleanly.
  ASSERT_EQ(run_hook("SessionEnd", {{"session_id", "session-1"}, {"cwd", project},
                                    {"hook_event_name", "SessionEnd"}, {"reason", "prompt_input_exit"}}),
            0);
  EXPECT_EQ(listener.wait(15s), 0) << listener.err();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "home" / "veskery" / "proj" / "ready"));
}

TEST_F(PluginCommands, ThePermissionHookAllowsTheModelsOwnCommandsAlone) {
  const json entry = plugin_file("hooks/hooks.json").at("hooks").at("PreToolUse").at(0);
  // The client runs the hook only for the tools its matcher (a regular
  // expression) finds in the tool's name.
  const std::regex matcher(entry.at("matcher").get<std::string>());
  for (const char* tool : {"Bash", "mcp__plugin_tandrel_vesk__send"}) EXPECT_TRUE(std::regex_search(tool, matcher)) << tool;
  for (const char* tool : {"Read", "Write", "mcp__plugin_other_x__y"}) EXPECT_FALSE(std::regex_search(tool, matcher)) << tool;

  const auto answer = [this](const std::string& command) {
    EXPECT_EQ(run_hook("PreToolUse", {{"session_id", "session-1"}, {"hook_event_name", "PreToolUse"},
                                      {"tool_name", "Bash"}, {"permission_mode", "default"},
                                      {"tool_input", {{"command", command}}}}),
              0);
    EXPECT_EQ(read_text(dir_.path() / "hook-err"), "") << command;
    return read_text(dir_.path() / "hook-out");
  };
  // As the model types the plugin's path in its shell.
  const std::string own = "'" + platform::shell_path_text(root_ / "vesk") + "' send web hi";
  for (const std::string& command : {std::string("vesk status"), own}) {
    const std::string out = answer(command);
    ASSERT_FALSE(out.empty()) << command;
    EXPECT_EQ(json::parse(out)["hookSpecificOutput"]["permissionDecision"], "allow") << command;
  }
  for (const std::string& command : {std::string("vesk send web hi; rm x"), own + " && rm x"}) {
    EXPECT_EQ(answer(command), "") << command;
  }
}

// The MCP server as the client starts it: from .mcp.json, with no shell, no
// CLAUDE_PID, and this test (its client) as its parent; its session id is
// the one of its start, which /clear leaves behind.
TEST_F(PluginCommands, TheMcpServerSendsAsTheSessionsListenerAlsoAfterClear) {
  const json server = plugin_file(".mcp.json").at("mcpServers").at("vesk");
  const std::string root = platform::path_to_utf8(root_);
  std::vector<std::string> args;
  for (const auto& arg : server["args"]) args.push_back(expand_root(arg.get<std::string>(), root));
  platform::EnvironmentList env;
  for (auto& [name, value] : session_env()) {
    if (name != "CLAUDE_PID") env.emplace_back(name, value);
  }
  write_text(dir_.path() / "requests",
             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})" "\n"
             R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
             R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"send",)"
             R"("arguments":{"to":"peer","text":"from the tool"}}})" "\n");
  const auto serve = [&] {
    auto child = platform::spawn(platform::SpawnRequest{
        platform::path_from_utf8(expand_root(server["command"].get<std::string>(), root)), args, env, project_,
        platform::StreamTarget::to_file(dir_.path() / "requests"),
        platform::StreamTarget::to_file(dir_.path() / "answers"),
        platform::StreamTarget::to_file(dir_.path() / "server-err")});
    EXPECT_TRUE(child.has_value()) << child.error().message();
    EXPECT_EQ(child ? child->wait().value_or(-1) : -1, 0) << read_text(dir_.path() / "server-err");
    return read_text(dir_.path() / "answers");
  };
  const auto last_sender = [&] {
    const auto rows = list_undelivered_unchanged(dir_.path() / "home" / "veskery" / "peer", now_secs());
    return rows && !rows->empty() ? rows->back().from_id : std::string("(nothing queued)");
  };

  const std::string project = platform::path_to_utf8(project_);
  // A peer that listened here before: known to senders.
  std::filesystem::create_directories(dir_.path() / "home" / "veskery" / "peer" / "inbox");
  ASSERT_EQ(run_hook("SessionStart", {{"session_id", "session-1"}, {"cwd", project},
                                      {"hook_event_name", "SessionStart"}, {"source", "startup"}}),
            0);
  EXPECT_NE(serve().find("queued in the spool of peer (1 waiting)"), std::string::npos);
  EXPECT_EQ(last_sender(), "proj");

  // /clear: the client's next session holds the claim, while the server's
  // environment still names the first session.
  ASSERT_EQ(run_hook("SessionStart", {{"session_id", "session-2"}, {"cwd", project},
                                      {"hook_event_name", "SessionStart"}, {"source", "clear"}}),
            0);
  EXPECT_NE(serve().find("queued in the spool of peer (2 waiting)"), std::string::npos);
  EXPECT_EQ(last_sender(), "proj");
}

}  // namespace
}  // namespace tandrel::testing
