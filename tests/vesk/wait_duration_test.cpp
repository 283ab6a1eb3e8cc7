/*
 * Checks the wait-duration parser against two tables: texts that must yield an exact duration and
 * texts that must yield none.
 */
#include "vesk/wait_duration.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

TEST(WaitDuration, ReadsAWholeNumberWithItsUnit) {
  // A bare number counts as seconds, and zero is a valid wait.
  const std::pair<const char*, std::chrono::milliseconds> good[] = {
      {"500ms", 500ms}, {"30s", 30s}, {"5m", 5min}, {"2h", 2h}, {"45", 45s}, {"0s", 0ms}, {"0", 0ms},
  };
  for (const auto& [text, expected] : good) EXPECT_EQ(parse_wait_duration(text), expected) << text;
}

TEST(WaitDuration, RefusesAnythingElse) {
  // The last two overflow: 9223372036854775807 fits a signed 64-bit count but not once hours
  // become milliseconds; the other exceeds 64 bits outright.
  for (const char* bad : {"", "s", "ms", "-5s", "+5s", "1.5s", "5 s", "5sec", "5d", "soon", "0x10", "5ms5",
                          "9223372036854775807h", "99999999999999999999"}) {
    EXPECT_FALSE(parse_wait_duration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tandrel
