#include "common/base/time_text.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/base/clock.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

constexpr std::int64_t kWinter = 1'700'000'000;  // 2023-11-14T22:13:20Z
constexpr std::int64_t kSummer = 1'690'000'000;  // 2023-07-22T04:26:40Z

TEST(LocalTimestamp, LabelFollowsTheOffsetOnly) {
  const std::pair<long, const char*> cases[] = {
      {-25200, "PDT"}, {-28800, "PST"}, {0, "PT"}, {-25199, "PT"}, {25200, "PT"}, {-18000, "PT"},
  };
  for (const auto& [offset, label] : cases) EXPECT_EQ(zone_label(offset), label) << offset;
}

TEST(LocalTimestamp, FieldsAreZeroPadded) {
  EXPECT_EQ(format_local_timestamp({2024, 3, 5, 7, 8, 9, -28800}), "2024-03-05 07:08:09 PST");
  EXPECT_EQ(format_local_timestamp({987, 12, 31, 23, 59, 58, 3600}), "0987-12-31 23:59:58 PT");
}

// Each case changes TZ within the one process: the zone must be read again.
TEST(LocalTimestamp, FollowsTheZoneInForce) {
  struct Case {
    const char* tz;
    std::int64_t now;
    const char* timestamp;
    const char* rfc3339;
  };
  const Case cases[] = {
      {"PST8PDT", kWinter, "2023-11-14 14:13:20 PST", "2023-11-14T14:13:20-08:00"},
      {"UTC", kWinter, "2023-11-14 22:13:20 PT", "2023-11-14T22:13:20+00:00"},
      {"PST8PDT", kSummer, "2023-07-21 21:26:40 PDT", "2023-07-21T21:26:40-07:00"},
      {"IST-5:30", kWinter, "2023-11-15 03:43:20 PT", "2023-11-15T03:43:20+05:30"},
      {"NST3:30", kWinter, "2023-11-14 18:43:20 PT", "2023-11-14T18:43:20-03:30"},
      {"PST8PDT", 1'704'164'645, "2024-01-01 19:04:05 PST", "2024-01-01T19:04:05-08:00"},
  };
  FakeClock fake;
  ScopedClock installed(fake);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testing::ScopedEnv tz("TZ", c.tz);
    fake.set_unix_seconds(c.now);
    EXPECT_EQ(local_timestamp(), c.timestamp);
    EXPECT_EQ(local_rfc3339(c.now), c.rfc3339);
  }
}

// What status shows of a record's start: the stored text read back as the
// instant it was written, and that instant in local time with its real
// offset. The label says no more than its offset, so "PT" leaves the offset
// to the zone of the machine that reads it.
TEST(LocalTimestamp, ReadsBackAsTheInstantItWasWrittenAt) {
  struct Case {
    const char* tz;
    std::int64_t now;
    const char* shown;
  };
  const Case cases[] = {
      {"PST8PDT", kWinter, "2023-11-14 14:13:20 -08:00"},
      {"PST8PDT", kSummer, "2023-07-21 21:26:40 -07:00"},
      {"UTC", kWinter, "2023-11-14 22:13:20 +00:00"},
      {"IST-5:30", kWinter, "2023-11-15 03:43:20 +05:30"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, "2023-07-22 06:26:40 +02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, "2023-11-14 23:13:20 +01:00"},
  };
  FakeClock fake;
  ScopedClock installed(fake);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testing::ScopedEnv tz("TZ", c.tz);
    fake.set_unix_seconds(c.now);
    EXPECT_EQ(local_timestamp_epoch(local_timestamp()), c.now);
    EXPECT_EQ(local_time_text(c.now), c.shown);
  }
  // PDT and PST carry their offset whatever the reader's zone.
  testing::ScopedEnv utc("TZ", "UTC");
  EXPECT_EQ(local_timestamp_epoch("2023-11-14 14:13:20 PST"), kWinter);
  EXPECT_EQ(local_timestamp_epoch("2023-07-21 21:26:40 PDT"), kSummer);
  for (const char* bad : {"", "2023-11-14 14:13:20", "2023-11-14T14:13:20 PT", "2023-13-14 14:13:20 PT",
                          "2023-11-14 14:13:20 CET", "2023-11-14 14:13:20 PTX"}) {
    EXPECT_EQ(local_timestamp_epoch(bad), std::nullopt) << bad;
  }
}

// A listing's times, converted one after another, read as each converted
// alone: within a minute, across minutes, across a change of the zone's
// offset (2024-03-10 02:00 in America/Los_Angeles), before 1970 and far
// from now.
TEST(LocalRfc3339Series, GivesWhatEachInstantGivesAlone) {
  testing::ScopedEnv tz("TZ", "America/Los_Angeles");
  constexpr std::int64_t kBeforeTheChange = 1'710'064'740;  // 2024-03-10 01:59:00 PST
  std::vector<std::int64_t> instants;
  for (std::int64_t t = kBeforeTheChange - 3; t < kBeforeTheChange + 130; t += 7) instants.push_back(t);
  for (const std::int64_t t : {std::int64_t{-1}, std::int64_t{-61}, std::int64_t{-59}, std::int64_t{0},
                               kWinter, kWinter, kWinter + 1, std::int64_t{253'402'300'799}, std::int64_t{253'402'300'800},
                               std::int64_t{253'402'300'801}, kSummer}) {
    instants.push_back(t);
  }
  LocalRfc3339Series series;
  for (const std::int64_t t : instants) EXPECT_EQ(series(t), local_rfc3339(t)) << t;
}

TEST(UtcRfc3339, FormatsTheInstant) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {kWinter, "2023-11-14T22:13:20Z"},
      {1'709'622'489, "2024-03-05T07:08:09Z"},
      {-1, "1969-12-31T23:59:59Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_rfc3339(seconds), text) << seconds;
}

}  // namespace
}  // namespace tandrel
