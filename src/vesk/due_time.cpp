/*
 * Turns the text of a due time into epoch seconds, or into an error message that quotes the text.
 * parse_due_epoch tries the forms in a fixed order: a whole integer, a run of digits too long for
 * 64 bits, a leading '+', and last a calendar time with a zone. A well-formed time beyond the
 * latest second gets the out_of_range message in whichever form it was written.
 */
#include "vesk/due_time.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <optional>

namespace tandrel {
namespace {

// The whole text must be a number: "12x" and a value too big for 64 bits both give nullopt.
// from_chars takes a leading '-' but no '+', so "+90" is not read as epoch second 90 and goes on
// to parse_relative.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads exactly `width` digits at text[pos].
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  // The length is checked before a character is read, so a text that ends early gives nullopt.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::string out_of_range(std::string_view text) {
  return fmt::format(
      "'{}' is out of range: a due time lies in the years 0000 to 9999, as epoch seconds from {} to {} "
      "(milliseconds or nanoseconds are not seconds)",
      text, kEarliestDueEpoch, kLatestDueEpoch);
}

// The text must start with '+', as the caller has checked. "+" and "+h" leave an empty amount,
// which parse_integer rejects; "+-5" parses but fails the sign check.
std::expected<std::int64_t, std::string> parse_relative(std::string_view text, std::int64_t now) {
  std::string_view amount = text.substr(1);
  std::int64_t unit = 1;
  if (!amount.empty()) {
    switch (amount.back()) {
      case 's': unit = 1; amount.remove_suffix(1); break;
      case 'm': unit = 60; amount.remove_suffix(1); break;
      case 'h': unit = 3600; amount.remove_suffix(1); break;
      case 'd': unit = 86400; amount.remove_suffix(1); break;
      default: break;
    }
  }
  const auto count = parse_integer(amount);
  if (!count || *count < 0) return std::unexpected(fmt::format("'{}' is not a relative time such as +90s, +5m or +2h", text));
  // now is the clock's, inside the range; the sum cannot overflow once the
  // count is below what is left of it.
  if (now > kLatestDueEpoch || *count > (kLatestDueEpoch - now) / unit) return std::unexpected(out_of_range(text));
  // With now at 1000, "+2h" gives 1000 + 2 * 3600 = 8200.
  return now + *count * unit;
}

std::expected<std::int64_t, std::string> parse_rfc3339(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected(fmt::format("'{}' is neither epoch seconds, a relative time (+90s, +5m, +2h) nor an RFC 3339 time", text));
  };
  // The columns are fixed. Once all six fields are found the text has at least 19 characters, so
  // the separators can be indexed without a length check.
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return bad();
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':') {
    return bad();
  }
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return bad();
  }
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto zone_hours = digits(zone, 1, 2), zone_minutes = digits(zone, 4, 2);
    if (!zone_hours || !zone_minutes || *zone_hours > 23 || *zone_minutes > 59) return bad();
    offset = (*zone_hours * 3600 + *zone_minutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // ok() is tested before sys_days, which would turn 30 February into a day in March. Second 60 is
  // let through for a leap second and counted as 59 below.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return bad();
  const std::int64_t days_since_epoch = sys_days(date).time_since_epoch().count();
  // The offset is how far local time is ahead of UTC, so it is subtracted:
  // 1970-01-02T01:00:10+01:00 is 86400 + 3600 + 10 - 3600 = 86410.
  return days_since_epoch * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59) - offset;
}

}  // namespace

std::expected<std::int64_t, std::string> parse_due_epoch(std::string_view text, std::int64_t now) {
  if (const auto epoch = parse_integer(text)) {
    if (*epoch < kEarliestDueEpoch || *epoch > kLatestDueEpoch) return std::unexpected(out_of_range(text));
    return *epoch;
  }
  // Digits too many for 64 bits are a time out of range too, not a bad form.
  if (const std::string_view digits_only = text.substr(text.starts_with('-') ? 1 : 0);
      !digits_only.empty() && digits_only.find_first_not_of("0123456789") == std::string_view::npos) {
    return std::unexpected(out_of_range(text));
  }
  if (!text.empty() && text.front() == '+') return parse_relative(text, now);
  const auto epoch = parse_rfc3339(text);
  // A zone offset can carry the first and the last second of the years out.
  if (epoch && (*epoch < kEarliestDueEpoch || *epoch > kLatestDueEpoch)) return std::unexpected(out_of_range(text));
  return epoch;
}

}  // namespace tandrel
