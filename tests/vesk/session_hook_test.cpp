/*
 * Tests the session hooks in-process, by calling their functions directly instead of starting the
 * vesk program. The first tests cover the pure parts: event names, end reasons, lenient input and
 * the start text. The fixture's tests then drive run_hook with an event name and JSON input, and
 * check the returned out and note as well as the files left under a temporary home. State passes
 * between calls only through that home, so order matters: SessionStart claims the id that later
 * events rely on, and hand-written listener records stand in for running listeners. Whether such a
 * listener counts as running depends on the process id in its record.
 */
#include "vesk/session/session_hook.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/base/time_text.h"
#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "common/records/session_claims.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "common/base/clock.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TestHome;
using testing::write_text;

// Event names match exactly: a different case ("stop") or a trailing space ("SessionStart ") gives
// no event, as does a real-looking name outside the four.
TEST(SessionHook, EventNamesAndEndReasons) {
  EXPECT_EQ(parse_hook_event("SessionStart"), HookEvent::session_start);
  EXPECT_EQ(parse_hook_event("UserPromptSubmit"), HookEvent::prompt_submit);
  EXPECT_EQ(parse_hook_event("Stop"), HookEvent::stop);
  EXPECT_EQ(parse_hook_event("SessionEnd"), HookEvent::session_end);
  for (const char* other : {"", "stop", "PreToolUse", "SessionStart "}) EXPECT_FALSE(parse_hook_event(other)) << other;

  // Only these two reasons keep the session going. An unknown, empty or absent reason counts as a
  // real end, which is what later lets SessionEnd ask the listener to stop.
  for (const char* going_on : {"clear", "resume"}) EXPECT_TRUE(session_goes_on(std::string(going_on)));
  for (const char* ending : {"prompt_input_exit", "logout", "other", ""}) EXPECT_FALSE(session_goes_on(std::string(ending)));
  EXPECT_FALSE(session_goes_on(std::nullopt));
}

TEST(SessionHook, InputIsReadLeniently) {
  const HookInput full = parse_hook_input(
      R"({"session_id":"s1","cwd":"/src/api","hook_event_name":"SessionEnd","reason":"clear","extra":[1]})");
  EXPECT_EQ(full.session_id, "s1");
  EXPECT_EQ(full.cwd, "/src/api");
  EXPECT_EQ(full.event_name, "SessionEnd");
  EXPECT_EQ(full.reason, "clear");
  // Empty text, broken JSON, JSON that is not an object and bytes that are not UTF-8 all come back
  // as an input with no member set, and without an exception that would fail the test.
  for (const char* bad : {"", "not json", "[]", "\"s1\"", "{\"session_id\":", "\xFF\xFE"}) {
    const HookInput input = parse_hook_input(bad);
    EXPECT_FALSE(input.session_id || input.cwd || input.event_name || input.reason) << bad;
  }
  // A member of the wrong type is dropped as if absent, not converted: 42 does not become the
  // session id "42", and a list holding "clear" is no reason.
  const HookInput wrong_types = parse_hook_input(R"({"session_id":42,"cwd":null,"reason":["clear"]})");
  EXPECT_FALSE(wrong_types.session_id || wrong_types.cwd || wrong_types.reason);
}

TEST(SessionHook, StartContextNamesTheIdThePeersAndTheCommands) {
  constexpr std::int64_t kAsOf = 1'800'000'000;
  const std::string text =
      session_start_context("api-2", {{"web", "/src/web"}, {"docs", std::nullopt}}, "'/opt/tandrel/vesk'", kAsOf);
  EXPECT_NE(text.find("listener id is api-2."), std::string::npos) << text;
  EXPECT_NE(text.find("Live peers: web (/src/web), docs."), std::string::npos) << text;
  EXPECT_NE(text.find("'/opt/tandrel/vesk' send <sender>"), std::string::npos) << text;
  EXPECT_NE(text.find("'/opt/tandrel/vesk' alarm +10m"), std::string::npos) << text;
  EXPECT_NE(session_start_context("api", {}, "vesk", kAsOf).find("No other session's listener is running now."),
            std::string::npos);
  // The client drops a start context equal to any the session has seen: a
  // later one with the same news still differs.
  EXPECT_NE(text.find(local_time_text(kAsOf)), std::string::npos) << text;
  // One second is enough to make the texts differ, so the time shown has to keep its seconds.
  EXPECT_NE(session_start_context("api", {}, "vesk", kAsOf), session_start_context("api", {}, "vesk", kAsOf + 1));
}

// A session of the assistant as the hooks see it, in a private home.
class HookInSession : public ::testing::Test {
 protected:
  // The hook's input for the event in session s1, with more members.
  std::string input(const std::string& event, nlohmann::json more = nlohmann::json::object()) const {
    // These three assignments come after the caller's members and replace any of the same name, so
    // a test cannot change the session or folder through more. Tests that need another session
    // build their own JSON.
    more["session_id"] = "s1";
    more["cwd"] = platform::path_to_utf8(project_);
    more["hook_event_name"] = event;
    return more.dump();
  }
  std::filesystem::path perch(const std::string& id) const { return home_.home() / "veskery" / id; }

  // A listener record for the id; its pid is ours unless told, so it is
  // alive.
  void record_listener(const std::string& id, const std::string& session,
                       std::uint32_t pid = platform::current_pid()) const {
    // The directory must exist before the record is written into it. Calling this again for the
    // same id replaces the record, which is how tests turn a live listener into an ended one.
    std::filesystem::create_directories(perch(id));
    write_listener_record(info_file_of(perch(id)),
                          InfoJson::create(id, "msg", pid, session, ListenerState::live, std::nullopt, std::nullopt));
  }
  // A process id that names no process any more.
  static std::uint32_t ended_pid() {
    // The helper is waited for before its pid is used: a child that has exited but is not yet
    // reaped still holds its process id and could pass for alive.
    testing::HelperProcess ended("exit_with", {"0"});
    (void)ended.wait();
    return ended.pid();
  }
  // Sends no prompt_id, so repeated calls are not taken for prompts of one turn and a later call
  // can report fresh changes. Tests about a single turn pass their own ids.
  std::string turn_start() const { return run_hook("UserPromptSubmit", input("UserPromptSubmit")).out; }

  // Must stay the first member: project_ and env_file_ are initialized from home_.root(), and
  // members are built in the order they are declared.
  TestHome home_;
  // The folder's last part, api, is where the listener id expected throughout these tests comes
  // from.
  std::filesystem::path project_ = home_.root() / "api";
  // The test process plays the client, so the client is alive for the whole test. The session
  // variables below are overridden so that values from the shell running the tests cannot reach
  // the hooks.
  ScopedEnv client_{"CLAUDE_PID", std::to_string(platform::current_pid())};
  ScopedEnv session_{"CLAUDE_CODE_SESSION_ID", std::nullopt};
  ScopedEnv own_session_{"VESK_SESSION_ID", std::nullopt};
  ScopedEnv project_dir_{"CLAUDE_PROJECT_DIR", std::nullopt};
  ScopedEnv env_file_{"CLAUDE_ENV_FILE", (home_.root() / "session-env.sh").string()};
};

TEST_F(HookInSession, BadInputOutsideASessionSaysOneLineAndTouchesNothing) {
  for (const char* event : {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd", "Bogus", ""}) {
    // The third text is valid JSON, but its session_id has the wrong type, so it names no session
    // either. With the fixture's environment giving none, all 18 pairs of event and text end in a
    // one-line note.
    for (const char* text : {"", "garbage", "{\"session_id\":5}"}) {
      const HookOutcome outcome = run_hook(event, text);
      EXPECT_EQ(outcome.out, "") << event << " / " << text;
      EXPECT_FALSE(outcome.note.empty()) << event << " / " << text;
      EXPECT_EQ(outcome.note.find('\n'), std::string::npos) << outcome.note;
    }
  }
  // Not even the home directory may be created when no session is known.
  EXPECT_FALSE(std::filesystem::exists(home_.home()));
}

TEST_F(HookInSession, TurnHooksWithoutAListenerAreQuiet) {
  for (const char* event : {"UserPromptSubmit", "Stop", "SessionEnd"}) {
    const HookOutcome outcome = run_hook(event, input(event));
    EXPECT_EQ(outcome.out, "") << event;
    EXPECT_EQ(outcome.note, "") << event;
  }
  // Nothing was claimed for this session, so the hooks must not create a perch as a side effect.
  EXPECT_FALSE(std::filesystem::exists(perch("api")));
}

TEST_F(HookInSession, StartClaimsTheIdAndPutsVeskOnThePath) {
  const HookOutcome outcome = run_hook("SessionStart", input("SessionStart", {{"source", "startup"}}));
  EXPECT_EQ(outcome.note, "");
  EXPECT_NE(outcome.out.find("listener id is api."), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("Reply to a message: vesk send <sender>"), std::string::npos) << outcome.out;
  // The claim is read back by session id, which shows that it was stored and not just printed.
  EXPECT_EQ(claimed_listener_id(Claimant{"s1", 0, ""}), "api");
  const std::string env_file = read_text(home_.root() / "session-env.sh");
  // The added directory stands in single quotes, while "$PATH" stays in double quotes for the
  // shell to expand when it reads the file.
  EXPECT_TRUE(env_file.starts_with("export PATH='")) << env_file;
  EXPECT_TRUE(env_file.ends_with("':\"$PATH\"\n")) << env_file;

  // The event may also come from the input alone.
  EXPECT_NE(run_hook("", input("SessionStart")).out.find("listener id is api."), std::string::npos);
}

TEST_F(HookInSession, StartWithoutAnEnvFileGivesTheFullPath) {
  // Overrides the fixture's value until the test ends. Without a file to extend PATH, a bare vesk
  // might not be found, so the text must give a quoted absolute path.
  ScopedEnv no_env_file("CLAUDE_ENV_FILE", std::nullopt);
  const HookOutcome outcome = run_hook("SessionStart", input("SessionStart"));
  EXPECT_EQ(outcome.out.find("Reply to a message: vesk send"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("Reply to a message: '/"), std::string::npos) << outcome.out;
}

TEST_F(HookInSession, StartListsLivePeersButNotItself) {
  record_listener("web", "s-web");
  record_listener("api", "s1");
  const HookOutcome outcome = run_hook("SessionStart", input("SessionStart"));
  // The full stop right after web matters: it proves that no other id, such as this session's own
  // live api, is in the list.
  EXPECT_NE(outcome.out.find("Live peers: web."), std::string::npos) << outcome.out;
}

TEST_F(HookInSession, TurnsMarkTheSessionBusyAndIdle) {
  ASSERT_EQ(run_hook("SessionStart", input("SessionStart")).note, "");
  record_listener("api", "s1");
  const auto marker = idle_ready_marker_of(perch("api"));
  const auto hook = [this](const char* event, const char* prompt_id) {
    EXPECT_EQ(run_hook(event, input(event, {{"prompt_id", prompt_id}})).note, "");
  };
  // A Stop with no prompt before it still marks the session idle.
  hook("Stop", "p0");
  EXPECT_TRUE(std::filesystem::exists(marker));
  hook("UserPromptSubmit", "p1");
  EXPECT_FALSE(std::filesystem::exists(marker));
  hook("Stop", "p1");
  EXPECT_TRUE(std::filesystem::exists(marker));
  // A prompt typed during a turn: still busy after that turn's Stop.
  hook("UserPromptSubmit", "p2");
  // The second prompt with the id p2 stands for one typed while that turn runs. The Stop for p2
  // therefore leaves the session busy, and only the Stop with another id, p3, brings the marker
  // back.
  hook("UserPromptSubmit", "p2");
  hook("Stop", "p2");
  EXPECT_FALSE(std::filesystem::exists(marker));
  hook("Stop", "p3");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(HookInSession, EndAsksALiveListenerToStopUnlessTheSessionGoesOn) {
  ASSERT_EQ(run_hook("SessionStart", input("SessionStart")).note, "");
  const auto stop_request = stop_request_of(perch("api"));

  // No listener runs: a request would only stop the next one.
  std::filesystem::create_directories(perch("api"));
  run_hook("SessionEnd", input("SessionEnd", {{"reason", "prompt_input_exit"}}));
  EXPECT_FALSE(std::filesystem::exists(stop_request));

  record_listener("api", "s1");
  // The clear case has to come before the real end: a request file left by the latter would make
  // the check for its absence fail.
  run_hook("SessionEnd", input("SessionEnd", {{"reason", "clear"}}));
  EXPECT_FALSE(std::filesystem::exists(stop_request));
  run_hook("SessionEnd", input("SessionEnd", {{"reason", "prompt_input_exit"}}));
  EXPECT_TRUE(std::filesystem::exists(stop_request));
}

TEST_F(HookInSession, ATurnIsToldOnceWhenItsListenerIsNotRunning) {
  FakeClock clock(1'800'000'000);
  ScopedClock use(clock);
  ASSERT_EQ(run_hook("SessionStart", input("SessionStart")).note, "");
  // Still starting: nothing to tell yet.
  EXPECT_EQ(turn_start(), "");
  // Moves the fake clock by exactly the grace period, so the boundary itself already counts as not
  // started.
  clock.advance(std::chrono::seconds(kListenerStartGraceSeconds));
  const std::string not_started = turn_start();
  EXPECT_NE(not_started.find("this session's listener (api) is not running: it has not started."), std::string::npos)
      << not_started;
  EXPECT_NE(not_started.find("/exit and resume this conversation (claude --resume s1)"), std::string::npos);
  EXPECT_EQ(std::count(not_started.begin(), not_started.end(), '\n'), 1);
  EXPECT_EQ(turn_start(), "");  // once per change

  record_listener("api", "s1");
  EXPECT_EQ(turn_start(), "");
  // A listener that found messages at its start marks its record BUSY and
  // runs on, named by its status file.
  mark_record_busy(info_file_of(perch("api")));
  // The status file names a live pid, so a BUSY record alone must not be reported as a stopped
  // listener.
  write_text(status_file_of(perch("api")), fmt::format("STATUS:api pid={} mode=msg", platform::current_pid()));
  EXPECT_EQ(turn_start(), "");
  struct Case {
    const char* what;
    bool ready_left;
    const char* why;
  };
  // Both cases have a record with an ended pid, and the ready file decides the reason: left
  // behind, the listener did not stop cleanly; gone, it was stopped. A new pid in the second case
  // makes it a new change, so it is told again.
  for (const Case& c : {Case{"killed", true, "it ended without stopping cleanly"}, Case{"stopped", false, "it was stopped"}}) {
    const std::uint32_t pid = ended_pid();
    record_listener("api", "s1", pid);
    if (c.ready_left) write_text(ready_file_of(perch("api")), "");
    else std::filesystem::remove(ready_file_of(perch("api")));
    clock.advance(std::chrono::seconds(1));
    const std::string told = turn_start();
    EXPECT_NE(told.find(fmt::format("(api, pid {}) is not running: {}", pid, c.why)), std::string::npos)
        << c.what << ": " << told;
    EXPECT_NE(told.find(local_clock_text(now_secs())), std::string::npos) << told;
    EXPECT_EQ(turn_start(), "") << c.what;
  }
}

TEST_F(HookInSession, ATurnIsToldWhichPeersJoinedAndLeft) {
  record_listener("web", "s-web");
  // web is already named in the start text, so the first turn has no news of it. Later turns
  // compare with what was last told.
  ASSERT_NE(run_hook("SessionStart", input("SessionStart")).out.find("Live peers: web."), std::string::npos);
  record_listener("api", "s1");
  EXPECT_EQ(turn_start(), "");

  record_listener("docs", "s-docs");
  std::string told = turn_start();
  EXPECT_NE(told.find("peers changed since the last turn, joined: docs. Live peers now: docs, web."), std::string::npos)
      << told;
  EXPECT_EQ(turn_start(), "");
  // The records stay in place with ended pids, so a peer leaves the list when its process is gone,
  // not when its files are.
  record_listener("web", "s-web", ended_pid());
  record_listener("docs", "s-docs", ended_pid());
  told = turn_start();
  EXPECT_NE(told.find("left: docs, web. No other session's listener is running now."), std::string::npos) << told;

  // A turn is told at most once: a prompt typed while it runs gets its hook
  // with that turn's prompt_id, and what changed since waits for the next.
  const auto in_turn = [this](const char* prompt_id) {
    return run_hook("UserPromptSubmit", input("UserPromptSubmit", {{"prompt_id", prompt_id}})).out;
  };
  record_listener("ops", "s-ops");
  EXPECT_NE(in_turn("p1").find("joined: ops."), std::string::npos);
  record_listener("qa", "s-qa");
  // qa joined during turn p1, which has already been told about ops. The news is held, not lost:
  // p2 reports only qa as joined, while ops appears just in the live list.
  EXPECT_EQ(in_turn("p1"), "");
  EXPECT_NE(in_turn("p2").find("joined: qa. Live peers now: ops, qa."), std::string::npos);
}

TEST_F(HookInSession, ANewSessionOfTheSameClientKeepsItsListener) {
  ASSERT_NE(run_hook("SessionStart", input("SessionStart")).out.find("listener id is api."), std::string::npos);
  // /clear: the client starts another session in the same folder.
  const std::string cleared = nlohmann::json{{"session_id", "s2"}, {"cwd", platform::path_to_utf8(project_)}}.dump();
  // s2 comes with the same CLAUDE_PID and folder as s1, so it takes over api instead of getting
  // another id. The JSON has no event name here; the argument supplies it.
  EXPECT_NE(run_hook("SessionStart", cleared).out.find("listener id is api."), std::string::npos);
  EXPECT_EQ(claimed_listener_id(Claimant{"s2", 0, ""}), "api");
}

}  // namespace
}  // namespace tandrel
