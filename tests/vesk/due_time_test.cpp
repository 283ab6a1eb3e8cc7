/*
 * Runs parse_due_epoch against a fixed present and checks both sides of its result: epoch seconds
 * for a text it accepts, a message for one it refuses. Messages are compared by prefix or by
 * fragment, so wording after the checked portion is left open.
 */
#include "vesk/alarms/due_time.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

// This is 2023-11-14T22:13:20Z, the instant several absolute cases spell out. Relative results are
// this number plus an offset, so +2h gives 1700007200.
constexpr std::int64_t kNow = 1'700'000'000;

TEST(DueTime, AcceptedForms) {
  struct Case {
    const char* text;
    std::int64_t epoch;
  };
  // A relative number without a unit counts seconds. A fraction in an absolute time is dropped,
  // whereas +500ms rounds up: 14:13:20.75-08:00 is 22:13:20.75 UTC and gives 1700000000.
  const Case cases[] = {
      {"1767000000", 1767000000},
      {"-5", -5},
      {"+90s", kNow + 90},
      {"+90", kNow + 90},
      {"+5m", kNow + 300},
      {"+2h", kNow + 7200},
      {"+1d", kNow + 86400},
      {"+500ms", kNow + 1},  // a part of a second counts whole: never due early
      {"+1000ms", kNow + 1},
      {"1970-01-01T00:00:00Z", 0},
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-14T23:13:20+01:00", 1700000000},
      {"2023-11-14T14:13:20.75-08:00", 1700000000},
      {"2024-02-29 00:00:00z", 1709164800},
      {"253402300799", 253402300799},    // the last second of 9999
      {"-62167219200", -62167219200},    // the first second of 0000
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const Case& c : cases) {
    const auto epoch = parse_due_epoch(c.text, kNow);
    // The streamed error() is evaluated only when the assertion fails, which is when there is an
    // error to read. Stopping here also keeps *epoch from being read without a value.
    ASSERT_TRUE(epoch.has_value()) << c.text << ": " << epoch.error();
    EXPECT_EQ(*epoch, c.epoch) << c.text;
  }
}

TEST(DueTime, RejectedForms) {
  // 2023 has no 29 February, and an offset needs two hour digits: +1:00 fails where +01:00 is
  // accepted.
  for (const char* text : {"", "+", "+-5s", "+5x", "soon", "2023-02-29T00:00:00Z", "2023-11-14T22:13:20",
                           "2023-11-14T25:00:00Z", "2023-11-14T22:13:20+1:00", "12abc"}) {
    EXPECT_FALSE(parse_due_epoch(text, kNow).has_value()) << text;
  }
}

// A fault names what is wrong and shows a form that works.
TEST(DueTime, FaultsSayWhatIsWrongWithAnExample) {
  const std::pair<const char*, const char*> cases[] = {
      {"5m", "'5m' is not a due time; did you mean +5m (that long from now)?"},
      {"90", nullptr},  // epoch seconds, however small
      {"2030-01-01T10:00:00", "'2030-01-01T10:00:00' has no zone: add Z for UTC or the offset from UTC, as in "
                              "2030-01-01T10:00:00Z or 2030-01-01T10:00:00+01:00"},
      {"2030-13-01", "'2030-13-01' is not a valid date and time: an RFC 3339 time is a date, a time and a zone, as "
                     "in 2030-01-01T10:00:00Z"},
      {"2030-13-01T10:00:00Z", "'2030-13-01T10:00:00Z' is not a valid date and time"},
      {"+5x", "'+5x' is not a relative time such as +90s, +5m, +2h or +1d"},
      {"soon", "'soon' is neither epoch seconds, a relative time (+90s, +5m, +2h, +1d) nor an RFC 3339 time with "
               "its zone"},
  };
  for (const auto& [text, fault] : cases) {
    const auto epoch = parse_due_epoch(text, kNow);
    // A null fault marks a text that must be accepted: bare digits are epoch seconds, so 90 needs
    // no hint while 5m does.
    if (fault == nullptr) {
      EXPECT_TRUE(epoch.has_value()) << text;
      continue;
    }
    ASSERT_FALSE(epoch.has_value()) << text;
    EXPECT_TRUE(epoch.error().starts_with(fault)) << epoch.error();
  }
}

// Times outside the years 0000 to 9999, milliseconds and nanoseconds taken
// for seconds among them, are refused with the range that is accepted.
TEST(DueTime, OutOfRangeTimesNameTheAcceptedRange) {
  // 253402300800 and -62167219201 lie one second beyond either end. Twenty nines do not fit in 64
  // bits, and adding kNow to 9223372036854775807 would overflow, yet both must be reported as out
  // of range. The limits apply after the zone is taken off: midnight opening year 0000 at +01:00
  // is an hour too early in UTC.
  for (const char* text : {"1700000000000000000", "1700000000000", "253402300800", "-62167219201",
                           "-9223372036854775808", "9223372036854775807", "99999999999999999999", "+9223372036854775807s", "+9223372036854775",
                           "+3000000d", "0000-01-01T00:00:00+01:00", "9999-12-31T23:59:59-00:01"}) {
    const auto epoch = parse_due_epoch(text, kNow);
    ASSERT_FALSE(epoch.has_value()) << text << " gave " << *epoch;
    EXPECT_NE(epoch.error().find("out of range"), std::string::npos) << epoch.error();
    EXPECT_NE(epoch.error().find("-62167219200 to 253402300799"), std::string::npos) << epoch.error();
  }
}

}  // namespace
}  // namespace tandrel
