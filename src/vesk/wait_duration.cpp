/*
 * Strips a unit suffix, reads the rest as one whole number and scales it to milliseconds, with
 * separate errors for malformed text and for a value too large.
 */
#include "vesk/wait_duration.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>

namespace tandrel {

std::expected<std::chrono::milliseconds, std::string> parse_wait_duration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    std::int64_t milliseconds;
  };
  // "ms" before "m" and "s", which it ends with.
  static constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}};
  std::string_view amount = text;
  // Stays in force when no suffix matches: "90" gives 90000 ms.
  std::int64_t unit = 1000;
  for (const Unit& candidate : kUnits) {
    if (amount.ends_with(candidate.suffix)) {
      amount.remove_suffix(candidate.suffix.size());
      unit = candidate.milliseconds;
      break;
    }
  }
  std::int64_t count = 0;
  const char* end = amount.data() + amount.size();
  const auto [stop, error] = std::from_chars(amount.data(), end, count);
  // On overflow from_chars still moves past all the digits, so an endless number passes the stop
  // test below and is reported as too long, not as malformed.
  const bool too_many_digits = error == std::errc::result_out_of_range;
  // from_chars takes a leading minus sign; a wait cannot be negative.
  if (amount.empty() || amount.front() == '-' || (error != std::errc() && !too_many_digits) || stop != end) {
    return std::unexpected(fmt::format("'{}' is not a duration such as 500ms, 30s, 5m or 2h", text));
  }
  // Dividing the limit first keeps count * unit from overflowing.
  if (too_many_digits || count > std::numeric_limits<std::int64_t>::max() / unit) {
    return std::unexpected(fmt::format("'{}' is too long a duration", text));
  }
  return std::chrono::milliseconds(count * unit);
}

}  // namespace tandrel
