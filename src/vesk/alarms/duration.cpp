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

// The largest unit first, for duration_text; "ms" is told from "m" by the
// parser.
constexpr Unit kUnits[] = {{"w", 604'800'000}, {"d", 86'400'000}, {"h", 3'600'000},
                           {"m", 60'000},      {"s", 1000},       {"ms", 1}};

std::unexpected<DurationFault> not_a_duration(std::string_view text) {
  return std::unexpected(DurationFault{
      false, fmt::format("'{}' is not a duration such as 500ms, 30s, 5m, 2h, 1d, 1w or 1h30m (a bare number is "
                         "seconds)",
                         text)});
}

std::unexpected<DurationFault> too_long(std::string_view text) {
  return std::unexpected(DurationFault{true, fmt::format("'{}' is too long a duration", text)});
}

}  // namespace

std::expected<std::chrono::milliseconds, DurationFault> parse_duration(std::string_view text) {
  if (text.empty()) return not_a_duration(text);
  std::int64_t total = 0;
  std::size_t at = 0;
  // The units of a compound go from larger to smaller, each once: 1h30m, 2d12h.
  std::size_t next_unit = 0;
  while (at < text.size()) {
    // from_chars would take a minus sign: every count starts with a digit.
    if (text[at] < '0' || text[at] > '9') return not_a_duration(text);
    std::int64_t count = 0;
    const char* begin = text.data() + at;
    const auto [stop, error] = std::from_chars(begin, text.data() + text.size(), count);
    if (stop == begin) return not_a_duration(text);
    if (error == std::errc::result_out_of_range) return too_long(text);
    at = static_cast<std::size_t>(stop - text.data());
    std::int64_t unit = 0;
    if (at == text.size()) {
      // A bare number is seconds, when it stands alone.
      if (total != 0 || next_unit != 0) return not_a_duration(text);
      unit = 1000;
    } else {
      std::size_t found = std::size(kUnits);
      for (std::size_t u = next_unit; u < std::size(kUnits); ++u) {
        const std::string_view suffix = kUnits[u].suffix;
        if (!text.substr(at).starts_with(suffix)) continue;
        // "m" is not the start of "ms".
        if (suffix == "m" && text.substr(at).starts_with("ms")) continue;
        found = u;
        break;
      }
      if (found == std::size(kUnits)) return not_a_duration(text);
      unit = kUnits[found].milliseconds;
      at += kUnits[found].suffix.size();
      next_unit = found + 1;
    }
    if (count > (std::numeric_limits<std::int64_t>::max() - total) / unit) return too_long(text);
    total += count * unit;
  }
  return std::chrono::milliseconds(total);
}

std::string duration_text(std::chrono::milliseconds duration) {
  const std::int64_t count = duration.count();
  for (const Unit& unit : {kUnits[1], kUnits[2], kUnits[3], kUnits[4]}) {
    if (count != 0 && count % unit.milliseconds == 0) return fmt::format("{}{}", count / unit.milliseconds, unit.suffix);
  }
  return count == 0 ? std::string("0s") : fmt::format("{}ms", count);
}

}  // namespace tandrel
