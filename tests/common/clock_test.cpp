/*
 * Drives the clock functions through a FakeClock that a ScopedClock installs for the length of
 * each test.
 */
#include "common/base/clock.h"

#include <gtest/gtest.h>

#include "common/base/fatal.h"

namespace tandrel {
namespace {

TEST(NowSecs, FollowsTheWallClockInWholeSeconds) {
  FakeClock fake(1'700'000'000);
  ScopedClock installed(fake);
  fake.advance(std::chrono::milliseconds(999));
  // 999 ms into the second still gives the old one: fractions are cut, not rounded.
  EXPECT_EQ(now_secs(), 1'700'000'000);
  fake.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(now_secs(), 1'700'000'001);
  fake.set_unix_seconds(1'600'000'000);  // the clock was set back
  EXPECT_EQ(now_secs(), 1'600'000'000);
}

TEST(NowSecs, ClockBeforeTheEpochIsFatal) {
  FakeClock fake(-1);
  ScopedClock installed(fake);
  try {
    now_secs();
    FAIL() << "no FatalError";
  } catch (const FatalError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("System clock before UNIX epoch: ")) << error.what();
  }
  // For the same clock this function returns zero where now_secs throws.
  EXPECT_EQ(unix_nanos_or_zero(), 0u);
}

}  // namespace
}  // namespace tandrel
