#include "platform/local_time.h"

#include "platform/windows/win32.h"

namespace tandrel::platform {
namespace {

constexpr std::int64_t kTicksPerSecond = 10000000LL;

std::int64_t ticks_of(const SYSTEMTIME& time) {
  FILETIME file{};
  ::SystemTimeToFileTime(&time, &file);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime);
}

}  // namespace

LocalTime to_local_time(std::int64_t unix_seconds) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(unix_seconds * kTicksPerSecond + win32::kUnixEpochTicks);
  const FILETIME file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  if (!::FileTimeToSystemTime(&file, &utc)) return LocalTime{};
  // The zone's own rules for that year (daylight dates change over the
  // years); the current rules when the system has no entry for the year.
  TIME_ZONE_INFORMATION zone{};
  SYSTEMTIME local{};
  const bool have_year = ::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) != 0;
  if (!::SystemTimeToTzSpecificLocalTime(have_year ? &zone : nullptr, &utc, &local)) return LocalTime{};
  LocalTime result;
  result.year = local.wYear;
  result.month = local.wMonth;
  result.day = local.wDay;
  result.hour = local.wHour;
  result.minute = local.wMinute;
  result.second = local.wSecond;
  result.utc_offset_seconds = static_cast<long>((ticks_of(local) - ticks_of(utc)) / kTicksPerSecond);
  return result;
}

// The zone's rules are asked for each conversion; nothing to spare.
LocalTime to_local_time_again(std::int64_t unix_seconds) { return to_local_time(unix_seconds); }

}  // namespace tandrel::platform
