#include "vesk/due_time.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

TEST(DueTime, AcceptedForms) {
  struct Case {
    const char* text;
    std::int64_t epoch;
  };
  const Case cases[] = {
      {"1767000000", 1767000000},
      {"-5", -5},
      {"+90s", kNow + 90},
      {"+90", kNow + 90},
      {"+5m", kNow + 300},
      {"+2h", kNow + 7200},
      {"+1d", kNow + 86400},
      {"1970-01-01T00:00:00Z", 0},
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-14T23:13:20+01:00", 1700000000},
      {"2023-11-14T14:13:20.75-08:00", 1700000000},
      {"2024-02-29 00:00:00z", 1709164800},
  };
  for (const Case& c : cases) {
    const auto epoch = parse_due_epoch(c.text, kNow);
    ASSERT_TRUE(epoch.has_value()) << c.text << ": " << epoch.error();
    EXPECT_EQ(*epoch, c.epoch) << c.text;
  }
}

TEST(DueTime, RejectedForms) {
  for (const char* text : {"", "+", "+-5s", "+5x", "soon", "2023-02-29T00:00:00Z", "2023-11-14T22:13:20",
                           "2023-11-14T25:00:00Z", "2023-11-14T22:13:20+1:00", "12abc"}) {
    EXPECT_FALSE(parse_due_epoch(text, kNow).has_value()) << text;
  }
  EXPECT_FALSE(parse_due_epoch("+9223372036854775807s", kNow).has_value());
}

}  // namespace
}  // namespace tandrel
