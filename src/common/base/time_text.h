// The system's time texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.h"

namespace tandrel {

// "PDT" for UTC-7, "PST" for UTC-8, "PT" for every other offset.
std::string zone_label(long utc_offset_seconds);

// "%Y-%m-%d %H:%M:%S <label>" of a local time.
std::string format_local_timestamp(const platform::LocalTime& local);

// The local timestamp of now, as written into records and the registry.
std::string local_timestamp();

// The instant a local timestamp text names, read back on the machine that
// wrote it: the date and time are its local time, a "PDT" or "PST" label
// gives the offset exactly, and "PT" (any other offset) leaves it to this
// machine's zone rules. nullopt when the text is not in that form.
std::optional<std::int64_t> local_timestamp_epoch(std::string_view text);

// "%Y-%m-%d %H:%M:%S %:z" of the instant in local time, with the offset in
// force then, e.g. 2025-03-01 09:30:00 -08:00.
std::string local_time_text(std::int64_t unix_seconds);

// "%Y-%m-%dT%H:%M:%S%:z" of the instant in local time, e.g.
// 2025-03-01T09:30:00-08:00.
std::string local_rfc3339(std::int64_t unix_seconds);

// local_rfc3339 for many instants in a row (the rows of a listing): the
// machine's zone is asked once, at the first, and a time repeated from the
// row before is not converted again.
class LocalRfc3339Series {
 public:
  std::string operator()(std::int64_t unix_seconds);

 private:
  std::optional<std::int64_t> last_seconds_;
  std::string last_text_;
};

// "%Y-%m-%dT%H:%M:%SZ" of the instant in UTC, e.g. 2025-03-01T17:30:00Z.
std::string utc_rfc3339(std::int64_t unix_seconds);

// "%H:%M:%S" of the instant in local time, e.g. 09:30:00.
std::string local_clock_text(std::int64_t unix_seconds);

// "now", "in 4m", "12s ago", "3h ago", "2d ago": the largest whole unit,
// rounded to the nearest.
std::string relative_time(std::int64_t at, std::int64_t now);

// Exactly `width` decimal digits at text[pos]; nothing when the text ends
// first or holds another character there.
std::optional<int> fixed_digits(std::string_view text, std::size_t pos, std::size_t width);

}  // namespace tandrel
