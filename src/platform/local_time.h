// Conversion of Unix seconds to the machine's local time, with the offset
// from UTC in force at that instant (the system's zone rules, TZ included).
#pragma once

#include <cstdint>

namespace tandrel::platform {

struct LocalTime {
  int year = 1970;
  int month = 1;   // 1-12
  int day = 1;     // 1-31
  int hour = 0;    // 0-23
  int minute = 0;
  int second = 0;
  long utc_offset_seconds = 0;  // negative west of Greenwich
};

LocalTime to_local_time(std::int64_t unix_seconds);

// As to_local_time, for the second and later of many conversions made
// together (the rows of a listing): the zone rules that the last
// to_local_time found are used, without asking the system again whether the
// zone changed, which costs a look at a file on POSIX.
LocalTime to_local_time_again(std::int64_t unix_seconds);

}  // namespace tandrel::platform
