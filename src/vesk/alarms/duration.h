// The one grammar of a span of time that the commands take, for a wait
// ("--wait 30s") and for a due time relative to now ("+5m"): whole numbers,
// each with a unit, "500ms", "30s", "5m", "2h", "1d" or "1w", several in a
// row from the larger unit to the smaller, each once ("1h30m", "2d12h",
// "1m30s"); a bare number alone counts as seconds. The error says what was
// wrong and gives examples.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tandrel {

struct DurationFault {
  bool too_long = false;  // a duration, too long to count in milliseconds
  std::string message;
};

std::expected<std::chrono::milliseconds, DurationFault> parse_duration(std::string_view text);

// The duration in the largest unit that shows it whole: "2s" for 2000 ms,
// "90s", "5m", "500ms", "1d".
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace tandrel
