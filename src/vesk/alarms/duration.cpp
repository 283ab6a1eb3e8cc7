#include "vesk/alarms/duration.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>

namespace tandrel {
namespace {

struct Unit {
  std::string_view suffix;
  std::int64_t milliseconds;
};

// "ms" before "m" and "s", which it ends with; the largest unit first for
// duration_text.
constexpr Unit kUnits[] = {{"ms", 1}, {"d", 86'400'000}, {"h", 3'600'000}, {"m", 60'000}, {"s", 1000}};

}  // namespace

std::expected<std::chrono::milliseconds, DurationFault> parse_duration(std::string_view text) {
  std::string_view amount = text;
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
  const bool too_many_digits = error == std::errc::result_out_of_range;
  // from_chars takes a leading minus sign; a duration cannot be negative.
  if (amount.empty() || amount.front() == '-' || (error != std::errc() && !too_many_digits) || stop != end) {
    return std::unexpected(DurationFault{
        false, fmt::format("'{}' is not a duration such as 500ms, 30s, 5m, 2h or 1d (a bare number is seconds)", text)});
  }
  if (too_many_digits || count > std::numeric_limits<std::int64_t>::max() / unit) {
    return std::unexpected(DurationFault{true, fmt::format("'{}' is too long a duration", text)});
  }
  return std::chrono::milliseconds(count * unit);
}

std::string duration_text(std::chrono::milliseconds duration) {
  const std::int64_t count = duration.count();
  for (const Unit& unit : {kUnits[1], kUnits[2], kUnits[3], kUnits[4]}) {
    if (count != 0 && count % unit.milliseconds == 0) return fmt::format("{}{}", count / unit.milliseconds, unit.suffix);
  }
  return count == 0 ? std::string("0s") : fmt::format("{}ms", count);
}

}  // namespace tandrel
