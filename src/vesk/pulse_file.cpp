/*
 * Reads, checks and rewrites pulse files. Loading and the rewrite after firing share one reader,
 * which tells a missing file from an unusable one; loading drops that distinction, while the
 * rewrite chooses by it what to keep. Writes go through a temporary file that is renamed over the
 * pulse file. The replacing step takes no lock itself, so the public writers take it around the
 * whole read, change and write.
 */
#include "vesk/pulse_file.h"
#include "platform/path_text.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/home.h"
#include "common/json_text.h"
#include "common/layout.h"
#include "common/utf8.h"

namespace tandrel {
namespace {

// The unsigned test has to come first, because an unsigned number also counts as an integer.
// 9223372036854775807 is accepted, while 9223372036854775808 gives nullopt instead of wrapping to
// a negative epoch.
std::optional<std::int64_t> epoch_of(const JsonValue& value) {
  if (value.is_number_unsigned()) {
    const auto epoch = value.get<std::uint64_t>();
    if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(epoch);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;  // fractions and exponents are not integers
}

std::optional<Alarm> alarm_of(const JsonValue& element) {
  if (!element.is_object()) return std::nullopt;
  const auto epoch_member = element.find("epoch");
  const auto message_member = element.find("message");
  // The end checks come before any dereference, so an object lacking either member is refused here
  // and the epoch is looked at only once both exist.
  if (epoch_member == element.end() || message_member == element.end() || !message_member->is_string()) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> epoch = epoch_of(*epoch_member);
  if (!epoch) return std::nullopt;
  return Alarm{*epoch, message_member->get<std::string>()};
}

// A load that also tells whether the file was there but could not be read
// as a pulse file (unreadable, not UTF-8, not a JSON array).
struct Reading {
  PulseLoad load;
  // Stays false when the metadata cannot be read; unusable is then false too, so the two failures
  // never overlap.
  bool present = false;
  bool unusable = false;
};

Reading read_pulse_file(const std::filesystem::path& pulse_file) {
  Reading reading;
  if (!metadata_readable(pulse_file)) return reading;
  reading.present = true;
  // The time is taken before the content. A write landing between the two leaves an old time
  // beside new alarms, which costs one more reload later; the other order could pair a new time
  // with old alarms and hide the change.
  reading.load.mtime = modification_time(pulse_file);

  const auto content = platform::read_file(pulse_file);
  // A failed read and a failed parse both end as nullopt, so the caller handles them as one case,
  // with the time already recorded.
  const std::optional<JsonValue> elements = content ? parse_json(*content, {.array_only = true}) : std::nullopt;
  if (!elements) {
    reading.unusable = true;
    return reading;
  }
  for (const JsonValue& element : *elements) {
    // One bad element does not spoil the rest: [{"epoch":5,"message":"a"},7] yields the single
    // alarm (5, "a").
    if (std::optional<Alarm> alarm = alarm_of(element)) reading.load.alarms.push_back(std::move(*alarm));
  }
  return reading;
}

void write_pulse_file_unlocked(const std::filesystem::path& pulse_file, const std::vector<Alarm>& alarms) {
  const std::optional<std::string> text = pulse_text(alarms);
  replace_pulse_text(pulse_file, text ? *text : "[]");
}

PulseLoad rewrite_without_fired(const std::filesystem::path& pulse_file, const std::vector<Alarm>& fired,
                                const std::vector<Alarm>& not_due);

}  // namespace

std::filesystem::path pulse_file_path(const std::string& vesk_id) { return pulse_file_in(pulse_dir(), vesk_id); }

std::filesystem::path pulse_lock_path(const std::filesystem::path& pulse_file) {
  return lock_file_for(pulse_file);
}

std::filesystem::path pulse_temp_path(const std::filesystem::path& pulse_file) {
  std::filesystem::path dir = pulse_file.parent_path();
  // A bare name such as "a.json" has an empty parent; "." keeps the temporary file in the same
  // directory, next to the file it will replace.
  if (dir.empty()) dir = ".";
  const std::string name = platform::path_to_utf8(pulse_file.filename());
  if (name.empty() || !is_valid_utf8(name)) return dir / kPulseFallbackTempName;
  return temp_file_for(dir / name);
}

platform::Result<platform::FileLock> lock_pulse_file(const std::filesystem::path& pulse_file,
                                                                   std::chrono::milliseconds bound) {
  return platform::FileLock::acquire_within(pulse_lock_path(pulse_file), bound);
}

std::expected<void, std::string> replace_pulse_text(const std::filesystem::path& pulse_file, std::string_view text) {
  const std::filesystem::path temp = pulse_temp_path(pulse_file);
  // The text goes to the temporary file first, so a failure here ends the function before the
  // pulse file has been touched.
  if (const auto written = platform::write_file(temp, text); !written) {
    const platform::Error& error = written.error();
    return std::unexpected(fmt::format("cannot write {}: {}", path_text(temp), error.description()));
  }
  if (const auto replaced = platform::replace_file(temp, pulse_file); !replaced) {
    const platform::Error& error = replaced.error();
    return std::unexpected(fmt::format("cannot rename {} over {}: {}", path_text(temp), path_text(pulse_file),
                                       error.description()));
  }
  (void)platform::flush_file(pulse_file);
  return {};
}

std::optional<std::string> pulse_file_problem(const std::filesystem::path& pulse_file) {
  if (!metadata_readable(pulse_file)) return std::nullopt;
  const auto content = platform::read_file(pulse_file);
  if (!content) return "cannot be read: " + content.error().message();
  // Parsing decides whether there is a problem at all; the tests after it only pick the wording.
  // The byte-order mark is tested before UTF-8 because its three bytes are themselves valid UTF-8
  // and would otherwise get the general message.
  if (parse_json(*content, {.array_only = true})) return std::nullopt;
  if (content->starts_with("\xEF\xBB\xBF")) return "starts with a byte-order mark";
  if (!is_valid_utf8(*content)) return "is not valid UTF-8";
  return "is not a well-formed JSON array (a trailing comma or a stray character, say)";
}

std::expected<std::filesystem::path, std::string> set_pulse_file_aside(const std::filesystem::path& pulse_file) {
  std::filesystem::path aside = pulse_file;
  // Appending with += adds to the file name without a separator, so "a.json" becomes
  // "a.json.unreadable-17" in the same directory when the clock value is 17.
  aside += platform::path_from_utf8(fmt::format(".unreadable-{}", unix_nanos_or_zero()));
  std::error_code error;
  std::filesystem::rename(pulse_file, aside, error);
  if (error) {
    return std::unexpected(fmt::format("cannot move {} aside to {}: {}", path_text(pulse_file), path_text(aside),
                                       error.message()));
  }
  return aside;
}

PulseLoad load_pulse_file(const std::filesystem::path& pulse_file) { return read_pulse_file(pulse_file).load; }

std::optional<std::string> pulse_text(const std::vector<Alarm>& alarms) {
  // Starting from an explicit array matters for an empty list: a default value would be null and
  // not "[]".
  JsonValue elements = JsonValue::array();
  for (const Alarm& alarm : alarms) {
    JsonValue element = JsonValue::object();
    element["epoch"] = alarm.epoch;
    element["message"] = alarm.message;
    elements.push_back(std::move(element));
  }
  std::expected<std::string, std::string> text = pretty_json(elements);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void write_pulse_file(const std::filesystem::path& pulse_file, const std::vector<Alarm>& alarms) {
  // The lock is a named local so that it lasts until the write below has finished.
  const auto lock = lock_pulse_file(pulse_file, kWriterLockBound);
  write_pulse_file_unlocked(pulse_file, alarms);
}

// The lock parameter is not used in the body; it makes the caller show that it already holds one,
// and no second acquisition is tried.
PulseLoad remove_fired_alarms(const platform::FileLock& /*held*/, const std::filesystem::path& pulse_file,
                              const std::vector<Alarm>& fired, const std::vector<Alarm>& not_due) {
  return rewrite_without_fired(pulse_file, fired, not_due);
}

PulseLoad remove_fired_alarms(const std::filesystem::path& pulse_file, const std::vector<Alarm>& fired,
                              const std::vector<Alarm>& not_due) {
  // The alarms have fired: the rewrite happens with the lock or, once the
  // bound has run out, without it.
  const auto lock = lock_pulse_file(pulse_file, kWriterLockBound);
  // The local lock is destroyed only after this call has returned, so the new modification time is
  // read before the release.
  return rewrite_without_fired(pulse_file, fired, not_due);
}

namespace {

// Starts from the file as it is now, not from the caller's list, so alarms added since the last
// load are kept. The not-due list stands in only when the file gives nothing to start from.
PulseLoad rewrite_without_fired(const std::filesystem::path& pulse_file, const std::vector<Alarm>& fired,
                                const std::vector<Alarm>& not_due) {
  Reading reading = read_pulse_file(pulse_file);
  PulseLoad& current = reading.load;
  if (reading.unusable) {
    // Rewriting over text we cannot read would destroy it: set it aside
    // first, and leave it in place when even that fails.
    current.alarms = not_due;
    // The returned time is the one read with the unusable content, so a cache that stores it does
    // not reload until the file changes again.
    if (!set_pulse_file_aside(pulse_file)) return current;
  } else if (!reading.present) {
    // Deleted since the cache was filled: the alarms not yet due are still
    // ours to keep.
    current.alarms = not_due;
  } else {
    for (const Alarm& alarm : fired) {
      // Each fired alarm removes one equal element. With (10,"x"), (10,"x"), (20,"y") in the file
      // and one (10,"x") fired, (10,"x") and (20,"y") remain.
      const auto match = std::find(current.alarms.begin(), current.alarms.end(), alarm);
      // An alarm that is no longer in the file is passed over; erasing at end() would be
      // undefined.
      if (match != current.alarms.end()) current.alarms.erase(match);
    }
  }
  write_pulse_file_unlocked(pulse_file, current.alarms);
  // Replaces the time from the first read, which belonged to the version before the rewrite.
  current.mtime = modification_time(pulse_file);
  return current;
}

}  // namespace
}  // namespace tandrel
