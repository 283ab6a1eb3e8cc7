// Ctrl-C in processes that run listeners on threads of their own: once no
// listener runs, or at the second one, the process ends by the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/process.h"
#include "support/child_process.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"
#include "vesk/listener/poll_loop.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

// Runs a listener whose lifetime is over at once, says "ended" and waits.
int listener_then_wait(const std::vector<std::string>&) {
  PollOptions options;
  options.vesk_id = "ended";
  options.max_wait_secs = 0;
  (void)run_poll_loop(options);
  (void)::write(1, "ended\n", 6);
  std::this_thread::sleep_for(30s);
  return 0;
}
const HelperRegistration listener_helper("listener_then_wait", &listener_then_wait);

bool eventually_file_named(const std::filesystem::path& dir, const std::string& name,
                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().filename() == name) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(InterruptedProcess, EndsBySigintOnceItsListenerHasEnded) {
  const TempDir dir;
  ChildProcess child(platform::current_executable_path().value(), {"--helper", "listener_then_wait"},
                     {{"TANDREL_HOME", (dir.path() / "home").string()}, {"HOME", dir.path().string()}}, dir.path());
  ASSERT_TRUE(child.wait_for_out("ended\n", 20s)) << child.err();
  child.send_signal(SIGINT);
  EXPECT_EQ(child.wait(10s), 128 + SIGINT) << child.err();
}

TEST(InterruptedProcess, RegressionDriverEndsAtTheSecondCtrlC) {
  const TempDir dir;
  // The driver makes its private home under TMPDIR, so it stays inside dir.
  ChildProcess driver(VESK_REGRESSION_PATH, {"--gtest_also_run_disabled_tests"}, {{"TMPDIR", dir.path().string()}},
                      dir.path());
  // A listener writes its status file after it has subscribed to Ctrl-C.
  ASSERT_TRUE(eventually_file_named(dir.path(), "status", 20s)) << driver.err();
  driver.send_signal(SIGINT);
  EXPECT_TRUE(driver.wait_for_err("TERMINATED:", 10s)) << driver.err();  // the first asks the listener
  driver.send_signal(SIGINT);
  EXPECT_EQ(driver.wait(10s), 128 + SIGINT) << driver.out() << driver.err();
}

}  // namespace
}  // namespace tandrel::testing
