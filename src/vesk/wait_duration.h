// Parses how long a command waits: a whole number with a unit, "500ms",
// "30s", "5m" or "2h"; a bare number counts as seconds, as in the alarm
// command's "+90". The error says what was wrong.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tandrel {

std::expected<std::chrono::milliseconds, std::string> parse_wait_duration(std::string_view text);

}  // namespace tandrel
