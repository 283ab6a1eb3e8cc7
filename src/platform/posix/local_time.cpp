#include "platform/local_time.h"

#include <ctime>
#include <mutex>

#include "platform/posix/env_lock.h"

namespace tandrel::platform {

LocalTime to_local_time(std::int64_t unix_seconds) {
  const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  {
    // localtime_r does not look at TZ again once the zone is loaded; tzset
    // does, so a zone changed while the process runs takes effect. Held
    // alone: without TZ, tzset frees and copies its zone name at every call,
    // under a lock of the C library that ThreadSanitizer cannot see, so two
    // threads here at once would be reported as a race.
    std::unique_lock lock(posix::env_mutex());
    ::tzset();
    if (::localtime_r(&seconds, &parts) == nullptr) return LocalTime{};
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

}  // namespace tandrel::platform
