/*
 * Removes one pending alarm in a single pass of lock, read, choose and rewrite. The file is parsed
 * into one JSON array, and the positions of matching elements are kept beside their decoded
 * alarms, so the choice is made on alarms but the erase works on the array. The lock is held until
 * return, so no other holder of it can change the file between the read and the rewrite.
 */
#include "vesk/alarms/alarm_cancel.h"

#include <fmt/format.h>

#include <set>

#include "common/base/file_meta.h"
#include "common/base/json_text.h"
#include "common/base/utf8.h"
#include "common/base/wait_bounds.h"
#include "common/store/sqlite_error.h"
#include "platform/files.h"
#include "vesk/alarms/alarm_claims.h"

namespace tandrel {

std::expected<AlarmCancel, std::string> cancel_alarm(const std::filesystem::path& pulse_file,
                                                     const std::filesystem::path& perch, std::int64_t epoch,
                                                     const std::optional<std::string>& message) {
  AlarmCancel outcome;
  if (!metadata_readable(pulse_file)) return outcome;
  const auto bound = wait_bounds().pulse_writer_lock;
  const auto lock = lock_pulse_file(pulse_file, bound);
  if (!lock) {
    return std::unexpected(pulse_lock_failure(pulse_file, lock.error(), bound));
  }
  const auto content = platform::read_file(pulse_file);
  // A file that vanished after the first check also counts as not_found; one that is still there
  // but unreadable, or not an array, is an error.
  if (!content && !metadata_readable(pulse_file)) return outcome;
  std::optional<JsonValue> elements = content ? parse_json(*content, {.array_only = true}) : std::nullopt;
  if (!elements) {
    return std::unexpected(fmt::format("{} {}; it was left as it is", path_text(pulse_file),
                                       pulse_file_problem(pulse_file).value_or("cannot be read")));
  }

  // The elements due at that second, and which of them have fired already.
  std::vector<std::size_t> due;
  std::vector<Alarm> due_alarms;
  std::vector<std::string> claims;
  for (std::size_t index = 0; index < elements->size(); ++index) {
    std::optional<Alarm> alarm = alarm_of_element((*elements)[index]);
    // An element that does not decode as an alarm is passed over here but stays in the array, so
    // the rewrite keeps it.
    if (!alarm || alarm->epoch != epoch) continue;
    if (!alarm->claim.empty()) claims.push_back(alarm->claim);
    due.push_back(index);
    due_alarms.push_back(std::move(*alarm));
  }
  std::set<std::string> fired;
  if (!claims.empty()) {
    const auto recorded = recorded_claims_unchanged(perch, claims);
    // Without this answer a fired alarm could pass for pending and be reported as cancelled, so a
    // failed lookup ends the call.
    if (!recorded) {
      return std::unexpected("cannot read which alarms have fired: " + sqlite::error_text(recorded.error()));
    }
    fired = *recorded;
  }
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < due.size(); ++i) {
    const Alarm& alarm = due_alarms[i];
    if (!alarm.claim.empty() && fired.contains(alarm.claim)) continue;
    if (message && alarm.message != *message) continue;
    // Pending messages "a", "a", "b" choose the first, set identical_left to 1 and then turn the
    // result ambiguous; the count is reset below.
    if (!chosen) {
      chosen = i;
    } else if (alarm.message == due_alarms[*chosen].message) {
      ++outcome.identical_left;
    } else {
      outcome.result = AlarmCancel::Result::ambiguous;
    }
    outcome.messages.push_back(alarm.message);
  }
  if (!chosen) return outcome;
  if (outcome.result == AlarmCancel::Result::ambiguous) {
    outcome.identical_left = 0;
    return outcome;
  }

  // due maps the choice back to the array: with due {1, 4} and chosen 1, element 4 goes.
  elements->erase(elements->begin() + static_cast<std::ptrdiff_t>(due[*chosen]));
  const std::expected<std::string, std::string> text = pretty_json(*elements);
  if (!text) return std::unexpected(fmt::format("cannot render {} as JSON: {}", path_text(pulse_file), text.error()));
  if (auto replaced = replace_pulse_text(pulse_file, *text); !replaced) {
    return std::unexpected(fmt::format("{}; {} was not changed", replaced.error(), path_text(pulse_file)));
  }
  outcome.result = AlarmCancel::Result::cancelled;
  outcome.alarm = std::move(due_alarms[*chosen]);
  return outcome;
}

}  // namespace tandrel
