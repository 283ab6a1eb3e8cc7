// Parses the due time that a person gives the alarm command.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tandrel {

// Accepts epoch seconds ("1767000000", negative allowed), a time relative to
// now ("+90s", "+5m", "+2h", "+1d"; a bare "+90" is seconds), or an RFC 3339
// time ("2026-12-15T10:00:00Z", "2026-12-15T10:00:00.5+01:00"; fractions are
// dropped). The error says what was wrong.
std::expected<std::int64_t, std::string> parse_due_epoch(std::string_view text, std::int64_t now);

}  // namespace tandrel
