// A listener reacts to what happens, not to its interval: with an interval
// of a minute, every input it watches is acted on at once, and while nothing
// happens it does not iterate at all.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include "common/base/clock.h"
#include "common/store/registry.h"
#include "common/store/spool.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/vesk_home.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

// Well beyond every reaction the cases wait for.
const std::string kLongInterval = "60000";

class ListenerWakeup : public ::testing::Test, public VeskHome {
 protected:
  std::unique_ptr<ChildProcess> listen(const std::string& id, std::vector<std::string> extra = {},
                                       const Env& more_env = {}) const {
    std::vector<std::string> arguments{"poll", id, "listen", "--interval-ms", kLongInterval};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return start_vesk(arguments, more_env);
  }

  bool registered(const std::string& id) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!lookup_agent_address(id, home() / "veskery")) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    // Well into the first wait.
    std::this_thread::sleep_for(300ms);
    return true;
  }

  // A process that stands for the assistant's client.
  static std::unique_ptr<ChildProcess> start_client() {
    return std::make_unique<ChildProcess>(platform::current_executable_path().value(),
                                          std::vector<std::string>{"--helper", "sleep_seconds", "60"});
  }
};

// Each way a listener is asked to end, during a wait a minute long.
TEST_F(ListenerWakeup, EveryEndIsActedOnAtOnce) {
  auto client = start_client();
  struct Case {
    const char* id;
    std::function<void()> trigger;
    const char* line;
  };
  const Case cases[] = {
      {"stopped", [&] { write_text(perch("stopped") / ".stop", ""); }, "TERMINATED:stopped"},
      {"unready", [&] { std::filesystem::remove(perch("unready") / "ready"); }, "TERMINATED:unready"},
      // The .claude folder does not exist when the listener starts.
      {"signed", [&] { write_text(dir_.path() / ".claude" / "signed-signoff.md", "done"); }, "STOP:signed"},
      {"client",
       [&] {
         client->send_signal(SIGTERM);
         (void)client->wait(5s);
       },
       "TERMINATED:client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<std::string> extra;
    if (std::string(c.id) == "client") extra = {"--client-pid", std::to_string(client->pid())};
    auto listener = listen(c.id, extra);
    ASSERT_TRUE(registered(c.id)) << listener->err();
    const auto triggered = std::chrono::steady_clock::now();
    c.trigger();
    EXPECT_EQ(listener->wait(10s), 0) << listener->err();
    EXPECT_LT(std::chrono::steady_clock::now() - triggered, 10s);
    EXPECT_NE(listener->err().find(c.line), std::string::npos) << listener->err();
  }
}

// What waits in the spool is shown once the session is idle: a sender's
// message queued while it is idle, and one the listener queued while it was
// busy, once it becomes idle again.
TEST_F(ListenerWakeup, QueuedMessagesAreShownAtOnce) {
  auto listener = listen("inbox");
  ASSERT_TRUE(registered("inbox")) << listener->err();
  ASSERT_TRUE(enqueue_message(perch("inbox"), "a", "queued while idle", now_secs()));
  EXPECT_TRUE(listener->wait_for_shown("<EVENT type=\"msg\" from=\"a\">queued while idle</EVENT>\n", 10s))
      << listener->out();

  // The marker comes back once the message is shown; the session then
  // becomes busy.
  const std::filesystem::path idle_marker = perch("inbox") / ".idle-ready";
  for (int i = 0; i < 500 && !std::filesystem::exists(idle_marker); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::remove(idle_marker));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(enqueue_message(perch("inbox"), "b", "queued while busy", now_secs()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(listener->out().find("queued while busy"), std::string::npos);
  write_text(idle_marker, "");
  EXPECT_TRUE(listener->wait_for_shown("<EVENT type=\"msg\" from=\"b\">queued while busy</EVENT>\n", 10s))
      << listener->out();

  write_text(perch("inbox") / ".stop", "");
  EXPECT_EQ(listener->wait(10s), 0) << listener->err();
}

// While nothing happens a listener does not iterate, however short its
// interval: every iteration writes one trace line of its wait.
TEST_F(ListenerWakeup, AnIdleListenerDoesNotIterate) {
  auto listener = start_vesk({"poll", "still", "listen", "--interval-ms", "20"}, {{"TANDREL_TRACE", "1"}});
  ASSERT_TRUE(registered("still")) << listener->err();
  const auto waits = [&] {
    const std::string err = listener->err();
    std::size_t count = 0;
    for (auto at = err.find("[POLL-DEBUG] deadline:"); at != std::string::npos;
         at = err.find("[POLL-DEBUG] deadline:", at + 1)) {
      ++count;
    }
    return count;
  };
  const std::size_t before = waits();
  std::this_thread::sleep_for(1s);  // fifty intervals
  EXPECT_EQ(waits(), before) << listener->err();

  write_text(perch("still") / ".stop", "");
  EXPECT_EQ(listener->wait(10s), 0) << listener->err();
}

}  // namespace
}  // namespace tandrel::testing
