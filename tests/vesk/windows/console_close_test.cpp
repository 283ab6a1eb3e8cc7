// Closing the console of a running listener: the console control handler
// returns (and the system ends the process) only after the listener's
// orderly end, even with an interval far longer than the time Windows gives.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/store/registry.h"
#include "common/wire/endpoint.h"
#include "platform/windows/console_control.h"
#include "support/temp_dir.h"
#include "vesk/listener/poll_loop.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

bool registered(const std::string& id) { return lookup_agent_address(id, testing::env_home().veskery()).has_value(); }

TEST(ConsoleClose, TheHandlerReturnsAfterTheListenersOrderlyEnd) {
  testing::TestHome home;
  ScopedOutputCapture output;
  PollOptions options;
  options.vesk_id = "closing";
  options.takeover = true;
  options.interval_ms = 60'000;
  auto listener = std::async(std::launch::async, [options] { return run_poll_loop(options); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!registered("closing") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(registered("closing"));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::console_control::handle(CTRL_CLOSE_EVENT));
  EXPECT_LT(std::chrono::steady_clock::now() - start, platform::console_control::kEndBudget);
  // By now the process could be gone: everything of the end must be done.
  EXPECT_FALSE(std::filesystem::exists(testing::env_home().perch("closing").dir / "ready"));
  EXPECT_FALSE(registered("closing"));
  EXPECT_NE(output.err().find("TERMINATED:closing"), std::string::npos) << output.err();
  ASSERT_EQ(listener.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(listener.get().exit_status, 0);
}

}  // namespace
}  // namespace tandrel
