// The session's listener and hooks as the assistant's client runs them, with
// real vesk processes and a stand-in client process.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "common/store/registry.h"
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
