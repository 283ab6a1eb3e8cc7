/*
 * Turns a pulse file into alarms and alarms back into a pulse file. Reading goes through
 * read_pulse_file, which parses a JSON array and passes its elements to alarm_of_element;
 * load_pulse_file and pulse_file_problem each hand out one part of its result. Writing goes from
 * pulse_text to replace_pulse_text, which takes no lock itself, so a writer that changes existing
 * content locks before it reads and holds on until the replacement is done. A file that cannot be
 * parsed can be renamed beside itself with a number, and the asides are counted to limit them.
 */
#include "vesk/alarms/pulse_file.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/base/clock.h"
#include "common/base/json_text.h"
#include "common/base/utf8.h"
#include "common/base/wait_bounds.h"
#include "common/layout/atomic_write.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "platform/path_text.h"

namespace tandrel {
namespace {

// Unsigned values are tested first, so that one above the signed maximum is refused instead of
// turning negative: 9223372036854775808 gives nullopt, 9223372036854775807 is kept.
std::optional<std::int64_t> epoch_of(const JsonValue& value) {
  if (value.is_number_unsigned()) {
    const auto epoch = value.get<std::uint64_t>();
    if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(epoch);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;  // fractions and exponents are not integers
}

}  // namespace

// One pass over the members: a parsed object holds each key once.
std::optional<Alarm> alarm_of_element(const JsonValue& element) {
  if (!element.is_object()) return std::nullopt;
  const JsonValue* epoch_member = nullptr;
  const JsonValue* message_member = nullptr;
  const JsonValue* claim_member = nullptr;
  for (auto member = element.begin(); member != element.end(); ++member) {
    const std::string& key = member.key();
    if (key == "epoch") {
      epoch_member = &member.value();
    } else if (key == "message") {
      message_member = &member.value();
    } else if (key == "claim") {
      claim_member = &member.value();
    }
  }
  // Both members are required, and an epoch written as a string fails in epoch_of; either way the
  // element is no alarm, and read_pulse_file passes over it.
  if (epoch_member == nullptr || message_member == nullptr || !message_member->is_string()) return std::nullopt;
  const std::optional<std::int64_t> epoch = epoch_of(*epoch_member);
  if (!epoch) return std::nullopt;
  Alarm alarm(*epoch, message_member->get<std::string>());
  // A claim that is not a string is ignored, and the alarm still counts.
  if (claim_member != nullptr && claim_member->is_string()) alarm.claim = claim_member->get<std::string>();
  return alarm;
}

namespace {

// Called once parsing has failed, to say why. The byte-order mark has to be looked for by itself
// because it is valid UTF-8 and would otherwise get the vague last answer.
std::string problem_of(const std::string& content) {
  if (content.starts_with("\xEF\xBB\xBF")) return "starts with a byte-order mark";
  if (!is_valid_utf8(content)) return "is not valid UTF-8";
  return "is not a well-formed JSON array (a trailing comma or a stray character, say)";
}

// set_pulse_file_aside writes this and pulse_asides_among looks for it; with a changed text, files
// set aside earlier would no longer count towards kMaxPulseAsides.
constexpr std::string_view kAsideInfix = ".unreadable-";

}  // namespace


std::filesystem::path pulse_lock_path(const std::filesystem::path& pulse_file) {
  return lock_file_for(pulse_file);
}

std::filesystem::path pulse_temp_path(const std::filesystem::path& pulse_file) {
  return atomic_temp_path(pulse_file, kPulseFallbackTempName);
}

// The caller keeps the result in a local for as long as it needs the file to itself: add_alarm
// holds it from before its read until after the rename, so no other locking writer's alarm is lost
// in between.
platform::Result<platform::FileLock> lock_pulse_file(const std::filesystem::path& pulse_file,
                                                                   std::chrono::milliseconds bound) {
  return platform::FileLock::acquire_within(pulse_lock_path(pulse_file), bound);
}

// Pass the same bound that was given to lock_pulse_file, since the timeout text quotes it as the
// time waited.
std::string pulse_lock_failure(const std::filesystem::path& pulse_file, const platform::Error& error,
                               std::chrono::milliseconds bound) {
  return fmt::format("cannot lock {}: {}", path_text(pulse_lock_path(pulse_file)),
                     error == std::errc::timed_out ? fmt::format("another writer held it for {} ms", bound.count())
                                                   : error.message());
}

std::expected<void, std::string> replace_pulse_text(const std::filesystem::path& pulse_file, std::string_view text) {
  const auto replaced =
      replace_by_rename(pulse_file, text, {.fallback_temp_name = kPulseFallbackTempName, .flush_target = true});
  if (replaced) return {};
  const AtomicWriteFailure& failure = replaced.error();
  // The flag tells which step failed: before the rename the temporary file is at fault, after that
  // the message needs both paths.
  if (!failure.renaming) {
    return std::unexpected(fmt::format("cannot write {}: {}", path_text(failure.temp), failure.error.description()));
  }
  return std::unexpected(fmt::format("cannot rename {} over {}: {}", path_text(failure.temp), path_text(pulse_file),
                                     failure.error.description()));
}

// Reads the file afresh, so the answer can differ from the caller's own earlier read: it is
// nullopt when the file has gone or parses by now, which is why add_alarm has a fallback text.
std::optional<std::string> pulse_file_problem(const std::filesystem::path& pulse_file) {
  return read_pulse_file(pulse_file).problem;
}

PulseReading read_pulse_file(const std::filesystem::path& pulse_file) {
  PulseReading reading;
  // The stamp is taken before the content. A write that falls between the two leaves an old stamp
  // with new content, which costs one more reload; the other order would pair old content with the
  // new stamp and hide the change.
  reading.load.stamp = platform::file_stamp(pulse_file);
  // An absent file is not a problem: present stays false, with no alarms and no problem text.
  if (!reading.load.stamp && !metadata_readable(pulse_file)) return reading;
  reading.present = true;

  const auto content = platform::read_file(pulse_file);
  if (!content) {
    // The stamp stays in the load beside the empty alarm list, here and after a failed parse, so
    // refresh_pulse_cache does not reload the same broken version at every step.
    reading.problem = "cannot be read: " + content.error().message();
    return reading;
  }
  const std::optional<JsonValue> elements = parse_json(*content, {.array_only = true});
  if (!elements) {
    reading.problem = problem_of(*content);
    return reading;
  }
  reading.load.alarms.reserve(elements->size());
  for (const JsonValue& element : *elements) {
    // Elements that are no alarms are left out without a problem being set. A list written back
    // from these alarms therefore lacks them, whereas add_alarm works on the parsed JSON and keeps
    // them.
    if (std::optional<Alarm> alarm = alarm_of_element(element)) reading.load.alarms.push_back(std::move(*alarm));
  }
  return reading;
}

std::vector<std::filesystem::path> pulse_asides(const std::filesystem::path& pulse_file) {
  std::vector<std::filesystem::path> entries;
  std::error_code error;
  std::filesystem::directory_iterator listing(pulse_file.parent_path(), error);
  // A listing error ends the loop without being reported: the result is what was gathered so far,
  // or empty if the directory could not be opened.
  for (; !error && listing != std::filesystem::directory_iterator(); listing.increment(error)) {
    entries.push_back(listing->path());
  }
  return pulse_asides_among(pulse_file, entries);
}

std::vector<std::filesystem::path> pulse_asides_among(const std::filesystem::path& pulse_file,
                                                      const std::vector<std::filesystem::path>& entries) {
  std::vector<std::pair<std::string, std::filesystem::path>> found;
  const std::string prefix = platform::path_to_utf8(pulse_file.filename()) + std::string(kAsideInfix);
  for (const std::filesystem::path& entry : entries) {
    const std::string name = platform::path_to_utf8(entry.filename());
    if (!name.starts_with(prefix)) continue;
    // Ordered by the number, which is the time it was set aside: pad it so
    // that text order is number order.
    const std::string number = name.substr(prefix.size());
    // With 20 places "999" gets 17 zeros and "1000" gets 16, so 999 sorts first; unpadded, "1000"
    // would. The max keeps the subtraction from wrapping when the suffix is longer than 20.
    found.emplace_back(std::string(std::max<std::size_t>(number.size(), 20) - number.size(), '0') + number, entry);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> asides;
  for (auto& [order, path] : found) asides.push_back(std::move(path));
  return asides;
}

std::expected<std::filesystem::path, std::string> set_pulse_file_aside(const std::filesystem::path& pulse_file) {
  // Checked before the rename, so at the limit the pulse file stays where it is. The list is
  // sorted, so front() is the one with the lowest number.
  if (const auto asides = pulse_asides(pulse_file); asides.size() >= kMaxPulseAsides) {
    return std::unexpected(fmt::format("{} unreadable versions of {} are set aside already ({} first); remove them",
                                       asides.size(), path_text(pulse_file), path_text(asides.front())));
  }
  std::filesystem::path aside = pulse_file;
  // Appending with += adds to the file name itself, so the aside lies in the same directory, where
  // pulse_asides looks for it.
  aside += platform::path_from_utf8(fmt::format("{}{}", kAsideInfix, unix_nanos_or_zero()));
  std::error_code error;
  std::filesystem::rename(pulse_file, aside, error);
  if (error) {
    return std::unexpected(fmt::format("cannot move {} aside to {}: {}", path_text(pulse_file), path_text(aside),
                                       error.message()));
  }
  return aside;
}

PulseLoad load_pulse_file(const std::filesystem::path& pulse_file) { return read_pulse_file(pulse_file).load; }

// Writes only these three members: others that an element had in the file, such as the "purpose"
// that add_alarm stores, are not carried over.
std::optional<std::string> pulse_text(const std::vector<Alarm>& alarms) {
  JsonValue elements = JsonValue::array();
  for (const Alarm& alarm : alarms) {
    JsonValue element = JsonValue::object();
    element["epoch"] = alarm.epoch;
    element["message"] = alarm.message;
    // Left out when empty, so an unclaimed alarm has no such member.
    if (!alarm.claim.empty()) element["claim"] = alarm.claim;
    elements.push_back(std::move(element));
  }
  std::expected<std::string, std::string> text = pretty_json(elements);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The unnamed lock parameter makes callers show that they hold a lock; which file it belongs to is
// not checked here.
std::expected<void, std::string> write_pulse_file_locked(const platform::FileLock& /*held*/,
                                                         const std::filesystem::path& pulse_file,
                                                         const std::vector<Alarm>& alarms) {
  const std::optional<std::string> text = pulse_text(alarms);
  return replace_pulse_text(pulse_file, text ? *text : "[]");
}

void write_pulse_file(const std::filesystem::path& pulse_file, const std::vector<Alarm>& alarms) {
  // Past the bound the write goes on without the lock, as it always did.
  const std::optional<std::string> text = pulse_text(alarms);
  // The text is made before the lock is taken, so other writers wait only for the replacement. A
  // caller that already holds the lock uses write_pulse_file_locked instead.
  const auto lock = lock_pulse_file(pulse_file, wait_bounds().pulse_writer_lock);
  (void)replace_pulse_text(pulse_file, text ? *text : "[]");
}

}  // namespace tandrel
