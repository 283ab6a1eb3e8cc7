#include "platform/local_time.h"

#include <ctime>
#include <mutex>

#include "platform/posix/env_lock.h"

namespace tandrel::platform {

namespace {

LocalTime converted(std::int64_t unix_seconds, bool zone_again) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  {
    // localtime_r does not look at TZ again once the zone is loaded; tzset
    // does, so a zone changed while the process runs takes effect. tzset
    // holds the lock alone: without TZ it frees and copies its zone name at
    // every call, under a lock of the C library that ThreadSanitizer cannot
    // see, so two threads in it at once would be reported as a race.
    std::shared_mutex& env = posix::env_mutex();
    if (zone_again) {
      const std::unique_lock lock(env);
      ::tzset();
      if (::localtime_r(&seconds, &parts) == nullptr) return LocalTime{};
    } else {
      const std::shared_lock lock(env);
      if (::localtime_r(&seconds, &parts) == nullptr) return LocalTime{};
    }
  }
  LocalTime local;
  local.year = parts.tm_year + 1900;
  local.month = parts.tm_mon + 1;
  local.day = parts.tm_mday;
  local.hour = parts.tm_hour;
  local.minute = parts.tm_min;
  local.second = parts.tm_sec;
  local.utc_offset_seconds = parts.tm_gmtoff;
  return local;
}

}  // namespace

LocalTime to_local_time(std::int64_t unix_seconds) { return converted(unix_seconds, true); }

LocalTime to_local_time_again(std::int64_t unix_seconds) { return converted(unix_seconds, false); }

}  // namespace tandrel::platform
