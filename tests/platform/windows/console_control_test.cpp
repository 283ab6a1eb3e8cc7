// The console control handler, called as the system calls it (Wine cannot
// send a console its own events).
#include "platform/windows/console_control.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "platform/interrupt.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

// Ctrl-Break is Ctrl-C: the first asks the subscribers once, and any after
// it is passed on to the default handler, which ends the process.
TEST(ConsoleControl, CtrlBreakAsksOnceLikeCtrlCThenBothPassOn) {
  std::atomic<int> asked{0};
  InterruptSubscription subscription = subscribe_to_interrupt([&] { ++asked; });
  ASSERT_TRUE(subscription.active());
  EXPECT_TRUE(console_control::handle(CTRL_BREAK_EVENT));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(console_control::handle(CTRL_C_EVENT));
  EXPECT_FALSE(console_control::handle(CTRL_BREAK_EVENT));
  EXPECT_EQ(asked.load(), 1);
}

// A close, logoff or shutdown returns only once the subscriber has released
// its subscription (the system ends the process when it returns), and after
// the budget when that never comes. The first event asks the subscriber to
// stop; later ones (it was asked already) still wait.
TEST(ConsoleControl, CloseLogoffAndShutdownWaitForTheEndWithinTheBudget) {
  std::atomic<int> asked{0};
  for (const DWORD event : {DWORD{CTRL_CLOSE_EVENT}, DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}}) {
    SCOPED_TRACE(event);
    std::optional<InterruptSubscription> subscription = subscribe_to_interrupt([&] { ++asked; });
    ASSERT_TRUE(subscription->active());
    auto handled = std::async(std::launch::async, [event] { return console_control::handle(event, 20s); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(handled.wait_for(0s), std::future_status::timeout) << "returned before the subscriber ended";
    EXPECT_EQ(asked.load(), 1);
    subscription.reset();  // the subscriber's orderly end is done
    ASSERT_EQ(handled.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(handled.get());
  }

  InterruptSubscription never_ends = subscribe_to_interrupt([] {});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(console_control::handle(CTRL_CLOSE_EVENT, 300ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace tandrel::platform
