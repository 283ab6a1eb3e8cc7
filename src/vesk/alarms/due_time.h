// Parses the due time that a person gives the alarm command.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tandrel {

// The due times the command accepts: the years 0000 to 9999, as RFC 3339
// writes them (-62167219200 is 0000-01-01T00:00:00Z, 253402300799 is
// 9999-12-31T23:59:59Z). Milliseconds or nanoseconds given for seconds lie
// far beyond, so they are refused rather than stored as a time that never
// comes (or came in 1970).
inline constexpr std::int64_t kEarliestDueEpoch = -62'167'219'200;
inline constexpr std::int64_t kLatestDueEpoch = 253'402'300'799;

// Accepts epoch seconds ("1767000000", negative allowed), a time relative to
// now ("+90s", "+5m", "+2h", "+1d"; a bare "+90" is seconds), or an RFC 3339
// time ("2026-12-15T10:00:00Z", "2026-12-15T10:00:00.5+01:00"; fractions are
// dropped), each within kEarliestDueEpoch to kLatestDueEpoch. The error says
// what was wrong, and for a time out of range which range is accepted.
std::expected<std::int64_t, std::string> parse_due_epoch(std::string_view text, std::int64_t now);

}  // namespace tandrel
