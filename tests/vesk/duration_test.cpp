/*
 * Checks the reading of durations such as 1h30m into milliseconds and the writing of them back as
 * text with a single unit.
 */
#include "vesk/alarms/duration.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ReadsAWholeNumberWithItsUnit) {
  // A number standing alone counts seconds, so 45 is 45s. Units may be chained from larger to
  // smaller.
  const std::pair<const char*, std::chrono::milliseconds> good[] = {
      {"500ms", 500ms}, {"30s", 30s}, {"5m", 5min}, {"2h", 2h}, {"2d", 48h}, {"45", 45s}, {"0s", 0ms}, {"0", 0ms},
      {"1w", 168h},     {"1h30m", 90min}, {"2d12h", 60h}, {"1m30s", 90s}, {"1s500ms", 1500ms}, {"1w2d3h4m5s6ms",
      168h + 48h + 3h + 4min + 5s + 6ms},
  };
  for (const auto& [text, expected] : good) EXPECT_EQ(parse_duration(text), expected) << text;
}

TEST(Duration, RefusesAnythingElse) {
  // Units out of order (30m1h), repeated (1h1h) or left off after another unit (1h30) are refused.
  // 5000000000000000w has a number that fits in 64 bits, but its milliseconds do not.
  for (const char* bad : {"", "s", "ms", "-5s", "+5s", "1.5s", "5 s", "5sec", "5y", "soon", "0x10", "5ms5",
                          "9223372036854775807h", "99999999999999999999", "30m1h", "1h1h", "1h30", "1h 30m",
                          "5000000000000000w", "1h-30m"}) {
    EXPECT_FALSE(parse_duration(bad).has_value()) << bad;
  }
}

TEST(Duration, IsShownInTheLargestWholeUnit) {
  // A unit is used only if it divides the duration exactly: 90s is not whole minutes and stays in
  // seconds, while 48h becomes 2d. Zero is written in seconds.
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {2s, "2s"}, {90s, "90s"}, {5min, "5m"}, {500ms, "500ms"}, {1500ms, "1500ms"}, {48h, "2d"}, {0ms, "0s"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(duration_text(duration), text) << text;
}

}  // namespace
}  // namespace tandrel
