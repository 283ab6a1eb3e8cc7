// The pulse file: one JSON array of pending alarms per listener id, in the
// home's "pulses" directory. Elements the listener uses are objects with an
// integer "epoch" (signed 64-bit Unix seconds of the due time) and a string
// "message"; other members and other elements are ignored when reading.
//
// Every writer replaces the file whole (temporary file "<name>.tmp" beside it,
// renamed over it, then flushed), so a reader sees an old or a new version,
// never a partial one. Every writer also holds an advisory lock on
// "<name>.lock" beside it, which makes read-modify-write safe between
// processes and threads: no writer's alarm is lost to another's rewrite.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_meta.h"
#include "platform/files.h"

namespace tandrel {

struct Alarm {
  std::int64_t epoch = 0;
  std::string message;
  bool operator==(const Alarm&) const = default;
};

struct PulseLoad {
  std::vector<Alarm> alarms;     // in file order
  std::optional<FileTime> mtime;  // compared only for equality
};

// HOME/pulses/<id>.json; creates the pulses directory when missing (a failure
// is FatalError "Failed to create pulse directory: ..."). The id is used as it
// stands, like every id in a path of the tool.
std::filesystem::path pulse_file_path(const std::string& vesk_id);

// The lock file beside a pulse file: "<name>.lock". Created on first use and
// never removed.
std::filesystem::path pulse_lock_path(const std::filesystem::path& pulse_file);

// The temporary file of a rewrite: "<name>.tmp" in the same directory
// ("new_alarm.json.tmp" when the name is missing or not UTF-8).
std::filesystem::path pulse_temp_path(const std::filesystem::path& pulse_file);

// The longest wait for the pulse file's lock: the listener's (it goes on and
// tries again at its next iteration) and a writer's such as `vesk alarm` (it
// then fails).
inline constexpr std::chrono::milliseconds kListenerLockBound{1000};
inline constexpr std::chrono::milliseconds kWriterLockBound{5000};

// Holds the pulse file's lock until destroyed. Gives up after bound with
// std::errc::timed_out, or with the error that kept the lock file from
// opening.
platform::Result<platform::FileLock> lock_pulse_file(const std::filesystem::path& pulse_file,
                                                                   std::chrono::milliseconds bound);

// Writes text to the temporary file, renames it over the pulse file and
// flushes the pulse file. The error says which step failed (the pulse file
// is then unchanged); a failed flush is ignored. Takes no lock.
std::expected<void, std::string> replace_pulse_text(const std::filesystem::path& pulse_file, std::string_view text);

// Why the file at the path cannot be used as a pulse file ("cannot be read:
// ...", "starts with a byte-order mark", "is not valid UTF-8", "is not a
// JSON array"), or nullopt when it can or when there is no file.
std::optional<std::string> pulse_file_problem(const std::filesystem::path& pulse_file);

// Moves the file's content aside by renaming it to "<name>.unreadable-<n>"
// beside it, so that a rewrite destroys no text. Returns the new name.
std::expected<std::filesystem::path, std::string> set_pulse_file_aside(const std::filesystem::path& pulse_file);

// The alarms of the file. Never fails and never prints: a missing file gives
// no alarms and no mtime; an unreadable, non-UTF-8 or malformed file gives no
// alarms with the file's mtime. Elements that are not objects with an integer
// "epoch" in signed 64-bit range and a string "message" are skipped. Loading
// never changes the file.
PulseLoad load_pulse_file(const std::filesystem::path& pulse_file);

// The file's text for a list of alarms: "[]" when empty, otherwise the pretty
// array of two-member objects ("epoch", then "message"). nullopt when a
// message is not valid UTF-8.
std::optional<std::string> pulse_text(const std::vector<Alarm>& alarms);

// Replaces the file's content with exactly these alarms ("[]" when their text
// cannot be produced), under the file's lock. Silent; a failure leaves the
// previous file in place. Alarms another writer added since the caller read
// the file are overwritten: after firing, use remove_fired_alarms instead.
void write_pulse_file(const std::filesystem::path& pulse_file, const std::vector<Alarm>& alarms);

// The listener's rewrite after firing, with the file's lock held: loads the
// file, removes one element per fired alarm (the first, in file order, with
// the same epoch and message), writes the remaining alarms as
// write_pulse_file does, and returns them with the file's mtime as this
// rewrite left it (read before the lock is released). Alarms added by other
// writers meanwhile survive and are returned. When the file has vanished, or
// cannot be read as a pulse file, the caller's own not-due alarms (not_due)
// are written instead, so that they are never dropped; unreadable content is
// first set aside (set_pulse_file_aside), and left alone when that fails.
// Silent; on a failed write the list is still returned.
PulseLoad remove_fired_alarms(const platform::FileLock& held, const std::filesystem::path& pulse_file,
                              const std::vector<Alarm>& fired, const std::vector<Alarm>& not_due);

// As above, taking the lock first (waiting up to kWriterLockBound, and going
// on without it after that).
PulseLoad remove_fired_alarms(const std::filesystem::path& pulse_file, const std::vector<Alarm>& fired,
                              const std::vector<Alarm>& not_due);

}  // namespace tandrel
