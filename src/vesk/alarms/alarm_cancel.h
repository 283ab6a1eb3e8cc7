// Cancelling one pending alarm: it is taken out of the listener's pulse file
// under the file's lock, and every other element stays exactly as it was, so
// an alarm that another writer adds at the same moment is neither lost nor
// doubled. Alarms carry no key of their own: one is named by its due epoch,
// and by its message too when several are due at that second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/alarms/pulse_file.h"

namespace tandrel {

struct AlarmCancel {
  enum class Result {
    cancelled,  // `alarm` was removed
    not_found,  // no pending alarm is due at that second (with that message)
    ambiguous,  // several with different messages are: `messages` lists them
  };
  Result result = Result::not_found;
  Alarm alarm;                        // the one removed
  std::size_t identical_left = 0;     // alarms just like it that stay
  std::vector<std::string> messages;  // of the alarms due at that second, in file order
};

// Removes from the pulse file the first pending alarm due at epoch (whose
// message is message, when given). Alarms that have fired, though the file
// still holds them (their claims are recorded in the spool of perch), are not
// pending. Two alarms with the same epoch and message cannot be told apart,
// so one of them is removed and the other stays. Errors: the lock stayed
// taken for wait_bounds().pulse_writer_lock, the file cannot be read as a
// list of alarms, or cannot be replaced (it is then unchanged).
std::expected<AlarmCancel, std::string> cancel_alarm(const std::filesystem::path& pulse_file,
                                                     const std::filesystem::path& perch, std::int64_t epoch,
                                                     const std::optional<std::string>& message);

}  // namespace tandrel
