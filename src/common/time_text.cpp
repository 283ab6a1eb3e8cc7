/*
 * Turns instants into text in three styles: local time with a zone label, local time with a
 * numeric offset, and UTC. The two local styles take their calendar fields from
 * platform::to_local_time and share date_and_time, while the UTC one does its own calendar
 * arithmetic and consults no time zone.
 */
#include "common/time_text.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "common/clock.h"

namespace tandrel {
namespace {

std::string date_and_time(const platform::LocalTime& t, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", t.year, t.month, t.day, separator, t.hour, t.minute,
                     t.second);
}

// Whole seconds of the wall clock; instants before 1970 round towards -inf.
std::int64_t wall_seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(clock().system_now().time_since_epoch()).count();
}

}  // namespace

std::string zone_label(long utc_offset_seconds) {
  // The label depends on the offset alone: -25200 gives PDT, -28800 gives PST, and any other
  // offset, 0 included, gives PT.
  if (utc_offset_seconds == -7 * 3600) return "PDT";
  if (utc_offset_seconds == -8 * 3600) return "PST";
  return "PT";
}

std::string format_local_timestamp(const platform::LocalTime& local) {
  return fmt::format("{} {}", date_and_time(local, ' '), zone_label(local.utc_offset_seconds));
}

std::string local_timestamp() { return format_local_timestamp(platform::to_local_time(wall_seconds_now())); }

std::string local_rfc3339(std::int64_t unix_seconds) {
  const platform::LocalTime local = platform::to_local_time(unix_seconds);
  // The sign is printed separately, so the split into hours and minutes works on the magnitude:
  // -12600 becomes 12600, hence 3 hours and 1800 / 60 = 30 minutes, "-03:30".
  const long offset = std::labs(local.utc_offset_seconds);
  return fmt::format("{}{}{:02}:{:02}", date_and_time(local, 'T'), local.utc_offset_seconds < 0 ? '-' : '+',
                     offset / 3600, offset % 3600 / 60);
}

std::string utc_rfc3339(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds instant{seconds(unix_seconds)};
  // Rounding down keeps the time of day non-negative before 1970: -1 gives 1969-12-31 and
  // 23:59:59.
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss clock_time{instant - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock_time.hours().count(),
                     clock_time.minutes().count(), clock_time.seconds().count());
}

}  // namespace tandrel
