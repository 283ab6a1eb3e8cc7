/*
 * Adds one alarm to a pulse file by reading the whole JSON array, appending to it and replacing
 * the file's text. add_alarm does this under the file's lock and lets the caller choose what
 * happens to content that does not parse: refuse, or set it aside and start afresh. create_alarm
 * is the same with the second choice. Failures come back as text for the caller.
 */
#include "vesk/new_alarm.h"

#include <fmt/format.h>

#include "common/file_meta.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "vesk/pulse_file.h"

namespace tandrel {

std::expected<StoredAlarm, std::string> add_alarm(const std::string& vesk_id, std::int64_t epoch,
                                                  const std::string& message, UnreadablePulseFile unreadable) {
  const std::filesystem::path pulse_file = pulse_file_path(vesk_id);
  StoredAlarm stored{pulse_file, std::nullopt};
  if (!is_valid_utf8(message)) {
    return std::unexpected(fmt::format("the message is not valid UTF-8; {} was not changed", path_text(pulse_file)));
  }

  // Held until the function returns, so that read, append and replace are one step to other
  // writers that take the lock; an alarm added between them would otherwise be lost.
  const auto lock = lock_pulse_file(pulse_file, kWriterLockBound);
  if (!lock) {
    return std::unexpected(fmt::format("cannot lock {}: {}", path_text(pulse_lock_path(pulse_file)),
                                       lock.error() == std::errc::timed_out
                                           ? fmt::format("another writer held it for {} ms", kWriterLockBound.count())
                                           : lock.error().message()));
  }

  JsonValue elements = JsonValue::array();
  if (metadata_readable(pulse_file)) {
    const auto content = platform::read_file(pulse_file);
    // Empty both when the read fails and when the text does not parse as wanted, so the two cases
    // share the branches below.
    std::optional<JsonValue> parsed = content ? parse_json(*content, {.array_only = true}) : std::nullopt;
    if (parsed) {
      elements = std::move(*parsed);
    } else if (unreadable == UnreadablePulseFile::refuse) {
      return std::unexpected(fmt::format("{} {}; it was left as it is", path_text(pulse_file),
                                         pulse_file_problem(pulse_file).value_or("cannot be read")));
    } else {
      // The old content must be moved away before the replace below; if that fails, the function
      // stops and nothing new is written.
      auto aside = set_pulse_file_aside(pulse_file);
      if (!aside) return std::unexpected(aside.error());
      stored.set_aside = std::move(*aside);
    }
  }

  JsonValue alarm = JsonValue::object();
  alarm["epoch"] = epoch;
  alarm["message"] = message;
  alarm["purpose"] = message;
  elements.push_back(std::move(alarm));

  const std::expected<std::string, std::string> text = pretty_json(elements);
  if (!text) return std::unexpected(fmt::format("cannot render {} as JSON: {}", path_text(pulse_file), text.error()));
  if (auto replaced = replace_pulse_text(pulse_file, *text); !replaced) {
    // Once the old content was set aside, the message must name where it went, as "was not
    // changed" would no longer hold.
    if (stored.set_aside) {
      return std::unexpected(fmt::format("{}; the old content is in {}", replaced.error(), path_text(*stored.set_aside)));
    }
    return std::unexpected(fmt::format("{}; {} was not changed", replaced.error(), path_text(pulse_file)));
  }
  return stored;
}

std::expected<StoredAlarm, std::string> create_alarm(const std::string& vesk_id, std::int64_t epoch,
                                                     const std::string& message) {
  return add_alarm(vesk_id, epoch, message, UnreadablePulseFile::set_aside);
}

}  // namespace tandrel
