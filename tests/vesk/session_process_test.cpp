// The session's listener and hooks as the assistant's client runs them, with
// real vesk processes and a stand-in client process.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "common/store/registry.h"
#include "platform/process.h"
#include "support/message_ids.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/vesk_home.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

class SessionListener : public ::testing::Test, protected VeskHome {
 protected:
  // A process that stands for the assistant's client while it runs.
  std::unique_ptr<ChildProcess> start_client() const {
    // The 120 s outlast the sum of the waits in each test here, at most 65 s, so a client goes
    // away during a test only when that test kills it.
    return std::make_unique<ChildProcess>("/bin/sleep", std::vector<std::string>{"120"});
  }

  std::vector<std::pair<std::string, std::string>> session_env(const std::string& session, int client_pid) const {
    return env({{"CLAUDE_CODE_SESSION_ID", session}, {"CLAUDE_PID", std::to_string(client_pid)}});
  }

  std::unique_ptr<ChildProcess> start_listener(const std::string& session, int client_pid) const {
    // The working directory matters: the ids the tests expect, proj and proj-2, come from the
    // folder name of project_.
    return std::make_unique<ChildProcess>(vesk_executable(),
                                          std::vector<std::string>{"session", "--interval-ms", "100"},
                                          session_env(session, client_pid), project_);
  }

  // Waits until the listener of the id has registered its endpoint, which it
  // does after writing its record.
  bool registered(const std::string& id) const {
    // The registration happens in another process, so it can only be polled for. The lookup runs
    // at least once, and a listener that never registers gives false after 15 s instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!lookup_agent_address(id, home() / "veskery")) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Ends a stand-in client; reaped, so that it is gone and not a zombie.
  static void end_client(ChildProcess& client) {
    client.send_signal(SIGKILL);
    // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137. A failed
    // ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(client.wait(5s), 128 + SIGKILL);
  }

  // Creates the folder while the fixture is built, so it exists before any child is started in it.
  std::filesystem::path project_ = [this] {
    std::filesystem::create_directories(dir_.path() / "proj");
    return dir_.path() / "proj";
  }();
  // These three keep the variables of a surrounding session out of the test process for the
  // fixture's lifetime, so that running the tests from inside such a session does not change the
  // outcome.
  ScopedEnv no_own_session_{"VESK_SESSION_ID", std::nullopt};
  ScopedEnv no_session_{"CLAUDE_CODE_SESSION_ID", std::nullopt};
  ScopedEnv no_project_{"CLAUDE_PROJECT_DIR", std::nullopt};
};

TEST_F(SessionListener, TwoSessionsInOneFolderGetTheirOwnIdsAndRecordTheirSessions) {
  auto client_a = start_client();
  auto client_b = start_client();
  auto a = start_listener("session-a", client_a->pid());
  // Waiting for a before b is started fixes who gets which id; started together, either could take
  // proj. The " (" after the id keeps READY:proj-2 from matching.
  ASSERT_TRUE(a->wait_for_err("READY:proj (", 15s)) << a->err();
  auto b = start_listener("session-b", client_b->pid());
  ASSERT_TRUE(b->wait_for_err("READY:proj-2 (", 15s)) << b->err();
  // Registration follows the writing of the record, so after this the records can be read without
  // a race.
  ASSERT_TRUE(registered("proj") && registered("proj-2"));

  for (const auto& [id, session] : {std::pair{"proj", "session-a"}, std::pair{"proj-2", "session-b"}}) {
    const auto record = read_listener_record(info_file_of(perch(id)));
    ASSERT_TRUE(record) << id;
    EXPECT_EQ(record->session_id, session);
    EXPECT_EQ(record->state, ListenerState::live);
  }
}

TEST_F(SessionListener, EndsCleanlyWhenItsClientHasEnded) {
  auto client = start_client();
  auto listener = start_listener("session-a", client->pid());
  ASSERT_TRUE(registered("proj")) << listener->err();

  end_client(*client);
  // The listener gets no signal of its own: it has to notice that the pid in CLAUDE_PID is gone,
  // and then withdraw both its ready file and its registry entry.
  EXPECT_EQ(listener->wait(15s), 0) << listener->err();
  EXPECT_NE(listener->err().find("TERMINATED:proj"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(ready_file_of(perch("proj"))));
  EXPECT_FALSE(lookup_agent_address("proj", home() / "veskery"));
}

TEST_F(SessionListener, AResumedSessionGetsItsIdBackWhenFree) {
  auto first_client = start_client();
  auto first = start_listener("session-a", first_client->pid());
  ASSERT_TRUE(first->wait_for_err("READY:proj (", 15s)) << first->err();
  auto second_client = start_client();
  auto second = start_listener("session-b", second_client->pid());
  ASSERT_TRUE(second->wait_for_err("READY:proj-2 (", 15s)) << second->err();

  // Session b ends and is resumed in a new client: proj-2 is free again.
  end_client(*second_client);
  // The id is free only once the old listener has exited, so the resumed one must not start
  // earlier. The first session holds proj all the while, which leaves proj-2 as the id to get
  // back.
  ASSERT_EQ(second->wait(15s), 0) << second->err();
  auto resumed_client = start_client();
  auto resumed = start_listener("session-b", resumed_client->pid());
  EXPECT_TRUE(resumed->wait_for_err("READY:proj-2 (", 15s)) << resumed->err();
}

// The misdelivery a reused id made: a message for a session that has ended
// waits for that conversation, a new session in its folder takes another
// id, and the resumed one gets its id and the message back.
TEST_F(SessionListener, AnEndedSessionsIdAndMailStayWithItsConversation) {
  auto first_client = start_client();
  auto first = start_listener("session-c", first_client->pid());
  ASSERT_TRUE(first->wait_for_err("READY:proj (", 15s)) << first->err();
  // The hook finds the listener by its record, written after the READY line.
  ASSERT_TRUE(registered("proj")) << first->err();
  ChildProcess end_hook(vesk_executable(), {"hook", "SessionEnd"},
                        session_env("session-c", first_client->pid()), project_);
  ASSERT_EQ(end_hook.wait(15s), 0);
  EXPECT_EQ(end_hook.err(), "");
  ASSERT_EQ(first->wait(15s), 0) << first->err();
  end_client(*first_client);

  const Finished sent = run_vesk({"send", "proj", "for c alone", "--from", "peer"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(without_message_ids(sent.out).starts_with("queued in the spool of proj (1 waiting); its assistant session ended "))
      << sent.out;
  EXPECT_TRUE(sent.out.ends_with(": it is shown this message if that session is resumed\n")) << sent.out;

  auto other_client = start_client();
  auto other = start_listener("session-f", other_client->pid());
  ASSERT_TRUE(other->wait_for_err("READY:proj-2 (", 15s)) << other->err();
  auto resumed_client = start_client();
  auto resumed = start_listener("session-c", resumed_client->pid());
  ASSERT_TRUE(resumed->wait_for_err("READY:proj (", 15s)) << resumed->err();
  EXPECT_TRUE(resumed->wait_for_out("for c alone", 15s)) << resumed->out();
  EXPECT_EQ(other->out().find("for c alone"), std::string::npos);
}

// A stop request made for an earlier listener that never took it (stuck,
// then killed) ends no later listener of the id.
TEST_F(SessionListener, AStopRequestLeftBehindEndsNoLaterListener) {
  auto client = start_client();
  auto stuck = start_listener("session-a", client->pid());
  ASSERT_TRUE(registered("proj")) << stuck->err();
  stuck->send_signal(SIGSTOP);
  // The client starts the session's listener again; the new one asks the
  // stuck one to stop, and the stuck one dies without taking the request.
  auto next = start_listener("session-a", client->pid());
  const auto request = stop_request_of(perch("proj"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(request) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(request));
  stuck->send_signal(SIGKILL);
  ASSERT_EQ(stuck->wait(5s), 128 + SIGKILL);

  // Killed, the stuck one left its ready file: the new one prints no READY.
  const auto records_next = [&] { return read_listener_pid(perch("proj")) == static_cast<std::uint32_t>(next->pid()); };
  const auto started = std::chrono::steady_clock::now() + 15s;
  while (!records_next() && std::chrono::steady_clock::now() < started) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(records_next()) << next->err();
  std::this_thread::sleep_for(800ms);  // several iterations
  EXPECT_EQ(next->wait(0ms), std::nullopt) << next->err();
  EXPECT_EQ(next->err().find("TERMINATED"), std::string::npos) << next->err();
  EXPECT_FALSE(std::filesystem::exists(request));
}

TEST_F(SessionListener, StoppingALiveSessionsListenerAsksForForce) {
  auto client = start_client();
  auto listener = start_listener("session-a", client->pid());
  ASSERT_TRUE(registered("proj")) << listener->err();
  const Finished refused = run_vesk({"stop", "proj"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("vesk stop --force proj"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(stop_request_of(perch("proj"))));
  EXPECT_EQ(run_vesk({"stop", "--force", "proj"}).out, "proj stopped\n");
  EXPECT_EQ(listener->wait(5s), 0);
}

// /clear: the client starts a new session and keeps its listener, whose
// record still names the first one.
TEST_F(SessionListener, AfterClearStatusNamesTheCurrentSession) {
  // The client hosts its listener, as the assistant's client does (a shell
  // stands for it).
  ChildProcess client("/bin/sh", {"-c", "CLAUDE_PID=$$ \"$0\" session --interval-ms 100; :", vesk_executable().string()},
                      env({{"CLAUDE_CODE_SESSION_ID", "session-a"}}), project_);
  ASSERT_TRUE(registered("proj")) << client.err();
  ChildProcess cleared(vesk_executable(), {"hook", "SessionStart"}, session_env("session-b", client.pid()), project_);
  ASSERT_EQ(cleared.wait(15s), 0);
  ASSERT_NE(cleared.out().find("listener id is proj."), std::string::npos) << cleared.out() << cleared.err();

  const Finished status = run_vesk({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  const auto listeners = nlohmann::json::parse(status.out).at("listeners");
  ASSERT_EQ(listeners.size(), 1u) << status.out;
  EXPECT_EQ(listeners[0].at("session_id"), "session-b");
  EXPECT_NE(run_vesk({"status", "proj"}).out.find("session id  session-b"), std::string::npos);
  // Inside the session, the document names its own listener.
  const Finished inside =
      run_vesk({"status", "--json"}, {{"CLAUDE_CODE_SESSION_ID", "session-b"}, {"CLAUDE_PID", std::to_string(client.pid())}});
  EXPECT_EQ(nlohmann::json::parse(inside.out).at("self"), "proj") << inside.out << inside.err;

  // Its client gone, the listener ends on its own.
  const auto listener_pid = read_listener_pid(perch("proj"));
  ASSERT_TRUE(listener_pid);
  end_client(client);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (platform::process_alive(*listener_pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(platform::process_alive(*listener_pid));
}

TEST_F(SessionListener, OutsideAnAssistantSessionItRefusesAndClaimsNothing) {
  const Finished refused = run_vesk({"session"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("not inside an assistant session"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("vesk poll <id> listen"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(home() / "sessions.json"));
}

TEST_F(SessionListener, TheStartHookAndTheListenerAgreeWhicheverComesFirst) {
  auto client = start_client();
  const auto env = session_env("session-a", client->pid());
  ChildProcess hook(vesk_executable(), {"hook", "SessionStart"}, env, project_);
  ASSERT_EQ(hook.wait(15s), 0);
  // The full stop belongs to the match: it tells proj from proj-2.
  EXPECT_NE(hook.out().find("listener id is proj."), std::string::npos) << hook.out() << hook.err();
  EXPECT_EQ(hook.err(), "");

  // A second session starts between the hook and the first session's listener. It must get proj-2,
  // which shows that the id named by the hook stays taken after the hook process has exited.
  auto other_client = start_client();
  auto other = start_listener("session-b", other_client->pid());
  ASSERT_TRUE(other->wait_for_err("READY:proj-2 (", 15s)) << other->err();
  auto listener = start_listener("session-a", client->pid());
  EXPECT_TRUE(listener->wait_for_err("READY:proj (", 15s)) << listener->err();
}

TEST_F(SessionListener, AHookExitsZeroQuietlyWithoutAListenerOrASessionOrAPrivateHome) {
  // Counts newlines, so a message passes as one line only if it is also terminated.
  const auto count_lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  // In a session whose listener has not started: nothing to say.
  for (const char* event : {"UserPromptSubmit", "Stop", "SessionEnd"}) {
    ChildProcess hook(vesk_executable(), {"hook", event}, session_env("session-a", 1), project_);
    EXPECT_EQ(hook.wait(15s), 0) << event;
    EXPECT_EQ(hook.out(), "") << event;
    EXPECT_EQ(hook.err(), "") << event;
  }
  // A home that is not private: refused, in one line.
  std::filesystem::create_directories(home());
  // Opens the home to everybody, which is what the hook must refuse. It still exits with 0, and
  // the refusal goes to standard error alone.
  std::filesystem::permissions(home(), std::filesystem::perms::all);
  for (const char* event : {"SessionStart", "Stop"}) {
    ChildProcess hook(vesk_executable(), {"hook", event}, session_env("session-a", 1), project_);
    EXPECT_EQ(hook.wait(15s), 0) << event;
    EXPECT_EQ(hook.out(), "") << event;
    EXPECT_EQ(count_lines(hook.err()), 1) << hook.err();
    EXPECT_NE(hook.err().find("not private"), std::string::npos) << hook.err();
  }
  // Without this the cases below would also meet the open home, whose refusal is one line too, and
  // would pass for the wrong reason.
  std::filesystem::remove_all(home());
  // No session at all, or no event: one line on standard error.
  auto no_session = session_env("", 1);
  // Erases by position: the fourth pair has to be the session id, so the order in which env() lays
  // out its pairs matters here.
  no_session.erase(no_session.begin() + 3);
  // The first element spells out its type because the element type of the braced list is deduced
  // from it; the bare lists after it then convert.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"hook", "Stop"}, {"hook"}, {"hook", "NoSuchEvent", "extra"}}) {
    ChildProcess hook(vesk_executable(), arguments, no_session, project_);
    EXPECT_EQ(hook.wait(15s), 0);
    EXPECT_EQ(hook.out(), "");
    EXPECT_EQ(count_lines(hook.err()), 1) << hook.err();
  }
}

}  // namespace
}  // namespace tandrel::testing
