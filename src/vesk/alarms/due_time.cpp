#include "vesk/alarms/due_time.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <optional>

#include "common/base/time_text.h"
#include "vesk/alarms/duration.h"

namespace tandrel {
namespace {

std::optional<std::int64_t> parse_integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string out_of_range(std::string_view text) {
  return fmt::format(
      "'{}' is out of range: a due time lies in the years 0000 to 9999, as epoch seconds from {} to {} "
      "(milliseconds or nanoseconds are not seconds)",
      text, kEarliestDueEpoch, kLatestDueEpoch);
}

std::expected<std::int64_t, std::string> parse_relative(std::string_view text, std::int64_t now) {
  const auto span = parse_duration(text.substr(1));
  if (!span && span.error().too_long) return std::unexpected(out_of_range(text));
  if (!span) {
    return std::unexpected(
        fmt::format("'{}' is not a relative time such as +90s, +5m, +2h or +1d (a bare +90 is seconds)", text));
  }
  // Due at a whole second: a part of one counts as a whole, so the alarm is
  // never due before the time asked for.
  // Rounded up without adding first, which could overflow near the top.
  const std::int64_t seconds = span->count() / 1000 + (span->count() % 1000 != 0 ? 1 : 0);
  // now is the clock's, inside the range; the sum cannot overflow once the
  // span is below what is left of it.
  if (now > kLatestDueEpoch || seconds > kLatestDueEpoch - now) return std::unexpected(out_of_range(text));
  return now + seconds;
}

std::expected<std::int64_t, std::string> parse_rfc3339(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected(fmt::format(
        "'{}' is neither epoch seconds, a relative time (+90s, +5m, +2h, +1d) nor an RFC 3339 time with its zone "
        "(2030-01-01T10:00:00Z, 2030-01-01T10:00:00+01:00)",
        text));
  };
  const auto not_a_date = [&] {
    return std::unexpected(fmt::format(
        "'{}' is not a valid date and time: an RFC 3339 time is a date, a time and a zone, as in "
        "2030-01-01T10:00:00Z or 2030-01-01T10:00:00+01:00",
        text));
  };
  const auto year = fixed_digits(text, 0, 4), month = fixed_digits(text, 5, 2), day = fixed_digits(text, 8, 2);
  const auto hour = fixed_digits(text, 11, 2), minute = fixed_digits(text, 14, 2), second = fixed_digits(text, 17, 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return bad();
  // A date, then no time or a time cut short.
  if (!hour || !minute || !second) return not_a_date();
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':') {
    return not_a_date();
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
  if (zone.empty()) {
    return std::unexpected(fmt::format(
        "'{}' has no zone: add Z for UTC or the offset from UTC, as in {}Z or {}+01:00", text, text, text));
  }
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto zone_hours = fixed_digits(zone, 1, 2), zone_minutes = fixed_digits(zone, 4, 2);
    if (!zone_hours || !zone_minutes || *zone_hours > 23 || *zone_minutes > 59) return bad();
    offset = (*zone_hours * 3600 + *zone_minutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return not_a_date();
  const std::int64_t days_since_epoch = sys_days(date).time_since_epoch().count();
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
  // A span without its plus sign ("5m") is a time from now left unsaid.
  if (parse_duration(text)) {
    return std::unexpected(fmt::format("'{}' is not a due time; did you mean +{} (that long from now)?", text, text));
  }
  const auto epoch = parse_rfc3339(text);
  // A zone offset can carry the first and the last second of the years out.
  if (epoch && (*epoch < kEarliestDueEpoch || *epoch > kLatestDueEpoch)) return std::unexpected(out_of_range(text));
  return epoch;
}

}  // namespace tandrel
