/*
 * Checks which tool calls of the client are answered with an allow before the user is asked, and
 * which are left to the client. The early tests feed single checks by hand: a command line against
 * a list of program paths, an MCP tool name against its server, both combined with the permission
 * mode, the settings text, and the parser of the hook's JSON. The fixture at the end runs the
 * whole hook, where the home and the program paths come from the environment and not from
 * arguments, so its members have to be in place before the hook is called.
 */
#include "vesk/session/tool_permission.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/shell_path.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::env_home;
using testing::ScopedEnv;
using testing::TestHome;
using testing::write_text;

// The spellings accepted as the first word of a command: the bare name and one absolute path. The
// word has to match an entry exactly, so a relative or unnormalised path to the same file is
// refused below.
const std::vector<std::string> kPrograms{"vesk", "/opt/tandrel/vesk"};

// Shell operators inside single quotes are plain text, so the second case passes although it holds
// ; && and |. Quotes around the program are removed before it is compared, and blanks around the
// whole line are ignored.
TEST(ToolPermission, OwnCommandsPass) {
  for (const char* command : {
           "vesk send web \"the schema change is in main\"",
           "vesk send web 'done; see && the | log' --wait 2m",
           "vesk reply web ok",
           "vesk alarm +25m \"check the nightly build\"",
           "vesk status",
           "vesk status web --json",
           "vesk log",
           "/opt/tandrel/vesk send web hi",
           "'/opt/tandrel/vesk' send web hi",
           "  vesk send web hi  ",
       }) {
    EXPECT_TRUE(is_own_command(command, kPrograms)) << command;
  }
}

// False means only that nothing is granted here. Whatever could start a second program or touch a
// file is refused, and double quotes do not help, because the shell still expands $( ) inside
// them.
TEST(ToolPermission, EverythingElseIsLeftToTheClient) {
  for (const char* command : {
           "vesk send a b && rm x",
           "vesk send a \"$(cat f)\"",
           "vesk; ls",
           "vesk send a b\nrm x",
           "vesk send a `id`",
           "vesk send a b > f",
           "vesk send a < f",
           "vesk send a b | tee f",
           "vesk send a b & sleep 1",
           "vesk send a 'x' ; rm y",
           "/tmp/elsewhere/vesk send a b",   // another program of that name
           "./vesk send a b",
           "bin/vesk send a b",
           "~/.local/bin/vesk send a b",
           "/opt/tandrel/vesk/../vesk send a b",
           "PATH=/tmp vesk send a b",  // an environment assignment before it
           "TANDREL_HOME=/tmp/x vesk send a b",
           "env vesk send a b",
           "command vesk send a b",
           "vesk",
           "vesk stop web",             // not one of the commands that talk to peers
           "vesk forget web",
           "vesk session",
           "vesk --help",
           "vesk Send web hi",
           "vesky send web hi",
           "rm -rf /",
           "",
       }) {
    EXPECT_FALSE(is_own_command(command, kPrograms)) << command;
  }
}

// The tool name alone is ambiguous, since underscores both join its parts and occur within them.
// The server name settles it, so both have to be there and agree.
TEST(ToolPermission, OnlyThisPluginsMcpTools) {
  const struct {
    const char* tool;
    const char* server;
    bool own;
  } cases[] = {
      {"mcp__plugin_tandrel_vesk__send", "plugin:tandrel:vesk", true},
      {"mcp__plugin_tandrel_vesk__status", "plugin:tandrel:vesk", true},
      {"mcp__plugin_tandrel_vesk__send", nullptr, false},                   // no server named
      {"mcp__plugin_tandrel_vesk__send", "plugin:other:vesk", false},
      {"mcp__plugin_tandrel_x_vesk__send", "plugin:tandrel_x:vesk", false},  // a plugin named tandrel_x
      {"mcp__plugin_tandrel_vesk__send", "plugin:tandrel:other", false},     // name and server disagree
      {"mcp__plugin_tandrel_vesk__", "plugin:tandrel:vesk", false},
      {"mcp__plugin_tandrel__send", "plugin:tandrel:", false},
      {"mcp__plugin_other_vesk__send", "plugin:other:vesk", false},
      {"mcp__tandrel__send", "tandrel", false},                              // a server the user added
  };
  for (const auto& c : cases) {
    // The null server becomes an empty optional here, because a std::string must not be built from
    // a null pointer.
    ToolCall call{c.tool, std::nullopt, c.server ? std::optional<std::string>(c.server) : std::nullopt, "default"};
    EXPECT_EQ(is_own_mcp_tool(call), c.own) << c.tool << " / " << (c.server ? c.server : "-");
  }
}

TEST(ToolPermission, DecisionByToolAndMode) {
  // The fields are tool name, command, MCP server and permission mode, in that order.
  const ToolCall send{"Bash", "vesk send web hi", std::nullopt, "default"};
  EXPECT_TRUE(allowed_without_asking(send, kPrograms));
  for (const char* mode : {"auto", "acceptEdits", "dontAsk"}) {
    ToolCall in_mode = send;
    in_mode.permission_mode = mode;
    EXPECT_TRUE(allowed_without_asking(in_mode, kPrograms)) << mode;
  }
  // Only the mode differs from the call allowed above, so the refusal can come from nothing else.
  ToolCall plan = send;
  plan.permission_mode = "plan";
  EXPECT_FALSE(allowed_without_asking(plan, kPrograms));
  // A command under another tool's name is not the shell's.
  EXPECT_FALSE(allowed_without_asking(ToolCall{"Write", "vesk send web hi", std::nullopt, "default"}, kPrograms));
  // A shell call may arrive without a command; the missing optional has to lead to a refusal and
  // not be read.
  EXPECT_FALSE(allowed_without_asking(ToolCall{"Bash", std::nullopt, std::nullopt, "default"}, kPrograms));
  // An MCP call carries no command and is judged by tool and server name instead.
  EXPECT_TRUE(allowed_without_asking(ToolCall{"mcp__plugin_tandrel_vesk__send", std::nullopt, "plugin:tandrel:vesk",
                                              "auto"},
                                     kPrograms));
}

// No settings at all leaves the permission on, as does an object without the key. Text that does
// not parse, such as the one with a trailing comma, a value that is not a boolean, or a document
// that is not an object turns it off.
TEST(ToolPermission, TheHomesSettingTurnsItOff) {
  const struct {
    std::optional<std::string> text;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},
      {R"({})", true},
      {R"({"allow_own_tools": true})", true},
      {R"({"other": 1})", true},
      {R"({"allow_own_tools": false})", false},
      {R"({"allow_own_tools": "yes"})", false},  // unclear: the client asks
      {R"({"allow_own_tools": true,})", false},
      {R"([])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(own_tools_allowed(c.text), c.allowed) << c.text.value_or("(none)");
}

TEST(ToolPermission, InputIsReadLeniently) {
  const ToolCall call = parse_tool_call(
      R"({"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"Bash","permission_mode":"auto",)"
      R"("tool_input":{"command":"vesk status","description":"Who listens"}})");
  EXPECT_EQ(call.tool_name, "Bash");
  EXPECT_EQ(call.command, "vesk status");
  EXPECT_EQ(call.permission_mode, "auto");
  EXPECT_FALSE(call.mcp_server);
  const ToolCall mcp = parse_tool_call(R"({"tool_name":"mcp__plugin_tandrel_vesk__send","tool_input":{"to":"web"},)"
                                       R"("mcp_server":{"name":"plugin:tandrel:vesk","type":"stdio"}})");
  EXPECT_EQ(mcp.mcp_server, "plugin:tandrel:vesk");
  EXPECT_FALSE(mcp.command);
  // The last input has the right keys with values of the wrong type. Those fields stay unset, and
  // the parser must not throw.
  for (const char* bad : {"", "not json", "[]", R"({"tool_name":7,"tool_input":"vesk status"})"}) {
    const ToolCall empty = parse_tool_call(bad);
    EXPECT_TRUE(empty.tool_name.empty() && !empty.command && !empty.mcp_server) << bad;
  }
}

// The whole hook, as the client runs it.
class PermissionHook : public ::testing::Test {
 protected:
  // Building the JSON with the library escapes quotes and backslashes in the command, which the
  // quoted executable path below relies on.
  static std::string input(const std::string& command) {
    return nlohmann::json{{"session_id", "s1"},
                          {"hook_event_name", "PreToolUse"},
                          {"tool_name", "Bash"},
                          {"permission_mode", "default"},
                          {"tool_input", {{"command", command}}}}
        .dump();
  }
  TestHome home_;
  // Makes /opt/plugins/tandrel/vesk one of the program paths the hook accepts.
  ScopedEnv plugin_root_{"CLAUDE_PLUGIN_ROOT", "/opt/plugins/tandrel"};
};

TEST_F(PermissionHook, AllowsOwnCommandsAndSaysNothingElse) {
  const HookOutcome allowed = run_permission_hook(input("vesk send web hi"));
  EXPECT_EQ(allowed.note, "");
  const auto answer = nlohmann::json::parse(allowed.out);
  EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], "PreToolUse");
  EXPECT_EQ(answer["hookSpecificOutput"]["permissionDecision"], "allow");
  // Without a home, and without making one.
  EXPECT_FALSE(std::filesystem::exists(home_.home()));

  // By the paths this executable has.
  EXPECT_NE(run_permission_hook(input("/opt/plugins/tandrel/vesk status")).out, "");
  // This is the test binary itself, which shows that the hook accepts the path it runs from,
  // whatever the file is called. The quotes keep a path with blanks in one word.
  const auto self = platform::current_executable_path();
  ASSERT_TRUE(self);
  EXPECT_NE(run_permission_hook(input("'" + platform::shell_path_text(*self) + "' status")).out, "");

  for (const std::string& other : {input("vesk send a b && rm x"), input("/usr/bin/vesk status"), std::string("{}"),
                                   std::string("garbage")}) {
    const HookOutcome outcome = run_permission_hook(other);
    EXPECT_EQ(outcome.out, "") << other;
    EXPECT_EQ(outcome.note, "") << other;
  }
}

// All three calls run in one process, so the changed answers show that the hook reads the settings
// anew on each call.
TEST_F(PermissionHook, TheSettingInTheHomeTurnsItOff) {
  const Home home = env_home();
  EXPECT_NE(run_permission_hook(input("vesk send web hi")).out, "") << "a home without settings";
  write_text(home.settings(), R"({"allow_own_tools": false})");
  EXPECT_EQ(run_permission_hook(input("vesk send web hi")).out, "");
  write_text(home.settings(), R"({"allow_own_tools": true})");
  EXPECT_NE(run_permission_hook(input("vesk send web hi")).out, "");
}

}  // namespace
}  // namespace tandrel
