// The pulse file: one JSON array of pending alarms per listener id, in the
// home's "pulses" directory. Elements the listener uses are objects with an
// integer "epoch" (signed 64-bit Unix seconds of the due time) and a string
// "message", and a string "claim" on an alarm the listener is firing (see
// vesk/alarm_claims.h); other members and other elements are ignored when
// reading.
//
// Every writer of this program replaces the file whole (temporary file
// "<name>.tmp" beside it, renamed over it, then flushed), so a reader sees an
// old or a new version, never a partial one, and holds an advisory lock on
// "<name>.lock" beside it, which makes read-modify-write safe between
// processes and threads: no writer's alarm is lost to another's rewrite.
// Other programs (an editor) may still write it in place; a reader can then
// meet a torn file, which it must leave to its writer.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/file_meta.h"
#include "common/base/json_text.h"
#include "platform/files.h"

namespace tandrel {

struct Alarm {
  Alarm() = default;
  Alarm(std::int64_t due_epoch, std::string text, std::string claimed_as = {})
      : epoch(due_epoch), message(std::move(text)), claim(std::move(claimed_as)) {}

  std::int64_t epoch = 0;
  std::string message;
  // Set by the listener on an alarm it is firing ("claim" in the file): the
  // key under which its timed pulse is recorded as committed, so that an
  // alarm whose pulse is in the spool never fires again, whatever became of
  // the rewrite that removes it. Empty on an alarm nobody has begun to fire.
  std::string claim;
  bool operator==(const Alarm&) const = default;
};

struct PulseLoad {
  std::vector<Alarm> alarms;               // in file order
  std::optional<platform::FileStamp> stamp;  // of the file read; compared only for equality
};

// The lock file beside a pulse file: "<name>.lock". Created on first use and
// never removed.
std::filesystem::path pulse_lock_path(const std::filesystem::path& pulse_file);

// The temporary file of a rewrite: "<name>.tmp" in the same directory
// ("new_alarm.json.tmp" when the name is missing or not UTF-8).
std::filesystem::path pulse_temp_path(const std::filesystem::path& pulse_file);

// The longest wait for the pulse file's lock of the listener (it goes on and
// tries again at its next iteration). A writer such as `vesk alarm` waits
// wait_bounds().pulse_writer_lock, then fails.
inline constexpr std::chrono::milliseconds kListenerLockBound{1000};

// Holds the pulse file's lock until destroyed. Gives up after bound with
// std::errc::timed_out, or with the error that kept the lock file from
// opening.
platform::Result<platform::FileLock> lock_pulse_file(const std::filesystem::path& pulse_file,
                                                                   std::chrono::milliseconds bound);

// A writer's fault when lock_pulse_file failed: "cannot lock <lock file>: "
// and either how long another writer held it or the error.
std::string pulse_lock_failure(const std::filesystem::path& pulse_file, const platform::Error& error,
                               std::chrono::milliseconds bound);

// Writes text to the temporary file, renames it over the pulse file and
// flushes the pulse file. The error says which step failed (the pulse file
// is then unchanged); a failed flush is ignored. Takes no lock.
std::expected<void, std::string> replace_pulse_text(const std::filesystem::path& pulse_file, std::string_view text);

// Why the file at the path cannot be used as a pulse file ("cannot be read:
// ...", "starts with a byte-order mark", "is not valid UTF-8", "is not a
// JSON array"), or nullopt when it can or when there is no file.
std::optional<std::string> pulse_file_problem(const std::filesystem::path& pulse_file);

// The names of the files that unreadable content of this pulse file was set
// aside to ("<name>.unreadable-<n>" beside it), oldest first.
std::vector<std::filesystem::path> pulse_asides(const std::filesystem::path& pulse_file);
// The same among the entries of the pulse file's directory, listed once by
// a caller that asks for many pulse files.
std::vector<std::filesystem::path> pulse_asides_among(const std::filesystem::path& pulse_file,
                                                      const std::vector<std::filesystem::path>& entries);

// At most this many set-aside files are kept per pulse file: past it,
// nothing more is set aside.
inline constexpr std::size_t kMaxPulseAsides = 5;

// Moves the file's content aside by renaming it to "<name>.unreadable-<n>"
// beside it, so that a rewrite destroys no text. Refuses once kMaxPulseAsides
// are there. Returns the new name. The caller must know that nobody is still
// writing the file: the rest of a writer's text would land in the aside file.
std::expected<std::filesystem::path, std::string> set_pulse_file_aside(const std::filesystem::path& pulse_file);

// A read of the file that also tells what kind of file it found.
struct PulseReading {
  PulseLoad load;                      // no alarms unless the file could be read
  bool present = false;                // an entry exists at the path
  std::optional<std::string> problem;  // why a present file cannot be read as a pulse file
};
PulseReading read_pulse_file(const std::filesystem::path& pulse_file);

// The alarms of the file. Never fails and never prints: a missing file gives
// no alarms and no stamp; an unreadable, non-UTF-8 or malformed file gives no
// alarms with the file's stamp. Elements that are not objects with an
// integer "epoch" in signed 64-bit range and a string "message" are skipped;
// a "claim" that is not a string is ignored. Loading never changes the file.
PulseLoad load_pulse_file(const std::filesystem::path& pulse_file);

// The alarm an element of the file's array stands for, by the rules of
// load_pulse_file; nullopt for an element the listener skips.
std::optional<Alarm> alarm_of_element(const JsonValue& element);

// The file's text for a list of alarms: "[]" when empty, otherwise the pretty
// array of objects with "epoch", then "message", then "claim" when the alarm
// has one. nullopt when a message is not valid UTF-8.
std::optional<std::string> pulse_text(const std::vector<Alarm>& alarms);

// Replaces the file's content with exactly these alarms, under the file's
// lock ("[]" when their text cannot be produced). Silent; a failure leaves
// the previous file in place. Alarms another writer added since the caller
// read the file are overwritten.
void write_pulse_file(const std::filesystem::path& pulse_file, const std::vector<Alarm>& alarms);

// As write_pulse_file, with the lock already held by the caller; the error
// says which step failed (the file is then unchanged).
std::expected<void, std::string> write_pulse_file_locked(const platform::FileLock& held,
                                                         const std::filesystem::path& pulse_file,
                                                         const std::vector<Alarm>& alarms);

}  // namespace tandrel
