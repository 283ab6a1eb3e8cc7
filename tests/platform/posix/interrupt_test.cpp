// The interrupt in a process of its own (a helper child of this binary): a
// subscriber is asked once, and an interrupt it cannot take ends the process
// as the signal does.
#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/process.h"
#include "support/child_process.h"
#include "support/helper_process.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

// Subscribes (and with "released", releases at once), says "ready" and waits
// to be ended. The action says "asked".
int interrupt_subscriber(const std::vector<std::string>& args) {
  InterruptSubscription subscription = subscribe_to_interrupt([] { (void)::write(1, "asked\n", 6); });
  if (!subscription.active()) return 3;
  if (args.at(0) == "released") subscription = InterruptSubscription();
  (void)::write(1, "ready\n", 6);
  std::this_thread::sleep_for(30s);
  return 0;
}
const testing::HelperRegistration subscriber_helper("interrupt_subscriber", &interrupt_subscriber);

TEST(Interrupt, FirstAsksTheSubscribersAndAnyOtherEndsTheProcessByTheSignal) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    {
      testing::ChildProcess held(current_executable_path().value(), {"--helper", "interrupt_subscriber", "held"});
      ASSERT_TRUE(held.wait_for_out("ready\n", 10s)) << held.err();
      held.send_signal(signal_number);
      ASSERT_TRUE(held.wait_for_out("asked\n", 10s));
      EXPECT_EQ(held.wait(300ms), std::nullopt);  // asked, not ended
      held.send_signal(signal_number);
      EXPECT_EQ(held.wait(10s), 128 + signal_number);
      EXPECT_EQ(held.out(), "ready\nasked\n");
    }
    {
      testing::ChildProcess released(current_executable_path().value(),
                                     {"--helper", "interrupt_subscriber", "released"});
      ASSERT_TRUE(released.wait_for_out("ready\n", 10s)) << released.err();
      released.send_signal(signal_number);
      EXPECT_EQ(released.wait(10s), 128 + signal_number);
      EXPECT_EQ(released.out(), "ready\n");
    }
  }
}

}  // namespace
}  // namespace tandrel::platform
