#include "common/base/time_text.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "common/base/clock.h"

namespace tandrel {
namespace {

std::string date_and_time(const platform::LocalTime& t, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", t.year, t.month, t.day, separator, t.hour, t.minute,
                     t.second);
}

// Whole seconds of the wall clock; instants before 1970 round towards -inf.
std::int64_t wall_seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(clock().system_now().time_since_epoch()).count();
}

std::string offset_text(long offset_seconds) {
  // The sign is printed separately, so that an offset such as -1800 keeps it and gives -00:30;
  // -12600 gives -03:30.
  const long offset = std::labs(offset_seconds);
  return fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', offset / 3600, offset % 3600 / 60);
}

}  // namespace

std::optional<int> fixed_digits(std::string_view text, std::size_t pos, std::size_t width) {
  // Checked before any character is read, so callers may ask for positions past the end of a short
  // text.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<std::int64_t> local_timestamp_epoch(std::string_view text) {
  const auto year = fixed_digits(text, 0, 4), month = fixed_digits(text, 5, 2), day = fixed_digits(text, 8, 2);
  const auto hour = fixed_digits(text, 11, 2), minute = fixed_digits(text, 14, 2), second = fixed_digits(text, 17, 2);
  // The order matters: a second that was read proves at least 19 characters, which covers the
  // separators up to text[16]; text[19] is read only after the size test.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      text[10] != ' ' || text[13] != ':' || text[16] != ':' || text.size() < 21 || text[19] != ' ') {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses days the month does not have, such as 30 February. A second of 60 is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // The wall clock's reading as if it were UTC.
  const std::int64_t wall = sys_days(date).time_since_epoch().count() * 86400 + *hour * 3600 + *minute * 60 + *second;
  const std::string_view label = text.substr(20);
  // The label's offset is undone by adding it: 09:30:00 PST becomes 17:30:00 UTC.
  if (label == "PDT") return wall + 7 * 3600;
  if (label == "PST") return wall + 8 * 3600;
  if (label != "PT") return std::nullopt;
  // The offset at a first guess, then at the instant that guess gives: right
  // on both sides of a change of offset; in the hour a clock set back shows
  // twice, the first of the two.
  const std::int64_t guess = wall - platform::to_local_time(wall).utc_offset_seconds;
  // Suppose a zone goes from +1 to +2 at 01:00 UTC, and the text says 01:30. The offset at 01:30
  // UTC is +2, so the guess is 23:30 the day before; the offset there is +1, which gives the right
  // 00:30 UTC.
  return wall - platform::to_local_time(guess).utc_offset_seconds;
}

std::string local_time_text(std::int64_t unix_seconds) {
  const platform::LocalTime local = platform::to_local_time(unix_seconds);
  return fmt::format("{} {}", date_and_time(local, ' '), offset_text(local.utc_offset_seconds));
}

std::string zone_label(long utc_offset_seconds) {
  // The offset alone decides, so any zone at UTC-7 gets this label.
  if (utc_offset_seconds == -7 * 3600) return "PDT";
  if (utc_offset_seconds == -8 * 3600) return "PST";
  return "PT";
}

std::string format_local_timestamp(const platform::LocalTime& local) {
  return fmt::format("{} {}", date_and_time(local, ' '), zone_label(local.utc_offset_seconds));
}

std::string local_timestamp() { return format_local_timestamp(platform::to_local_time(wall_seconds_now())); }

std::string local_rfc3339(std::int64_t unix_seconds) {
  const platform::LocalTime local = platform::to_local_time(unix_seconds);
  return date_and_time(local, 'T') + offset_text(local.utc_offset_seconds);
}

std::string LocalRfc3339Series::operator()(std::int64_t unix_seconds) {
  if (last_seconds_ == unix_seconds) return last_text_;
  // Zone offsets change only at the turn of a minute: within the minute of
  // the last instant, only its seconds differ ("2025-03-01T09:30:SS+...").
  const auto minute_of = [](std::int64_t seconds) { return seconds >= 0 ? seconds / 60 : (seconds - 59) / 60; };
  const bool seconds_at_17 = last_text_.size() > 18 && last_text_[10] == 'T' && last_text_[16] == ':';
  if (last_seconds_ && minute_of(*last_seconds_) == minute_of(unix_seconds) && seconds_at_17) {
    const std::int64_t second = unix_seconds - minute_of(unix_seconds) * 60;
    last_text_[17] = static_cast<char>('0' + second / 10);
    last_text_[18] = static_cast<char>('0' + second % 10);
    last_seconds_ = unix_seconds;
    return last_text_;
  }
  const platform::LocalTime local =
      last_seconds_ ? platform::to_local_time_again(unix_seconds) : platform::to_local_time(unix_seconds);
  last_seconds_ = unix_seconds;
  last_text_ = date_and_time(local, 'T') + offset_text(local.utc_offset_seconds);
  return last_text_;
}

std::string utc_rfc3339(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds instant{seconds(unix_seconds)};
  // Rounding down keeps the time of day from going negative before 1970: -1 falls on 1969-12-31
  // and leaves 23:59:59.
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss clock_time{instant - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock_time.hours().count(),
                     clock_time.minutes().count(), clock_time.seconds().count());
}

std::string relative_time(std::int64_t at, std::int64_t now) {
  if (at == now) return "now";
  // Unsigned difference: no overflow for any pair of 64-bit instants.
  const bool future = at > now;
  const std::uint64_t span = future ? static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(now)
                                    : static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(at);
  // Rounded to the nearest whole unit, so that "+2d" a second later still
  // reads "in 2d"; a count that rounds up to the next unit is shown in it.
  const auto rounded = [span](std::uint64_t unit) { return span / unit + (span % unit >= (unit + 1) / 2 ? 1 : 0); };
  std::string amount;
  if (span < 60) {
    amount = fmt::format("{}s", span);
  } else if (rounded(60) < 60) {
    amount = fmt::format("{}m", rounded(60));
  } else if (rounded(3600) < 24) {
    amount = fmt::format("{}h", rounded(3600));
  } else {
    amount = fmt::format("{}d", rounded(86400));
  }
  return future ? "in " + amount : amount + " ago";
}

std::string local_clock_text(std::int64_t unix_seconds) {
  const platform::LocalTime t = platform::to_local_time(unix_seconds);
  return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

}  // namespace tandrel
