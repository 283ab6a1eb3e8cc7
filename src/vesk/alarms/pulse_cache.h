// The listener's in-memory copy of its pulse file, kept in step with the file
// by its stamp (common identity, size, modification and change times): the
// file is read again only when the stamp changed, or the file appeared or
// disappeared. A replacement that copied the old modification time (cp -p,
// rsync -t, a coarse clock) still differs in identity or change time.
//
// Thread safety: a cache belongs to the poll loop's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {

// Why firing was held, as what it is: the step that failed, the code of its
// error when it has one, and for a file that cannot be read the version of
// the file. The words of the console line are made from it, never compared.
struct FiringProblem {
  enum class Step {
    lock,               // the pulse file's lock
    claims_unreadable,  // which alarms have fired: the spool could not say
    file_unreadable,    // the pulse file cannot be read as one
    claim_not_written,  // the claims could not be written into the file
    not_queued,         // the spool refused the pulses
    queue_fault,        // an unexpected fault while queueing them
    not_rewritten,      // the fired alarms could not be removed from the file
  };
  Step step = Step::lock;
  std::error_code code;                      // the failed call's, when it has one
  std::optional<platform::FileStamp> file;   // file_unreadable: the version read
  bool operator==(const FiringProblem&) const = default;
};

// Firing that could not go on (the lock, the file or the spool failed) waits
// before it is tried again, so that a lasting failure neither spins the loop
// nor fills the console.
struct FiringRetry {
  // No firing is tried before this (the project clock's monotonic time).
  std::optional<std::chrono::steady_clock::time_point> at;
  std::chrono::milliseconds backoff{0};
  // The file still holds alarms whose pulses are committed: a later try
  // removes them (they never fire again, see vesk/alarm_claims.h).
  bool file_holds_fired = false;
  // The problem last reported on the console; the same one is not repeated.
  std::optional<FiringProblem> reported;
};

struct PulseCache {
  std::vector<Alarm> alarms;                 // in file order
  std::optional<platform::FileStamp> stamp;  // of the file version the alarms came from
  FiringRetry retry;
};

// The cache as the startup scan leaves it: the alarms and the stamp of the
// file version they came from (not the file's stamp now: a writer that
// slipped in after that version must still show as a change at the first
// refresh).
PulseCache start_pulse_cache(std::vector<Alarm> alarms, const std::optional<platform::FileStamp>& source_stamp);

// The step at the start of every iteration. When the file's stamp differs
// from the cached one (absent counts as a value), reloads the file, replaces
// the alarms whole and caches the load's stamp (the one just read when the
// load has none). While tracing is on it writes
// "[POLL-DEBUG] mtime changed: <old> -> <new>" (modification times) and
// "[POLL-DEBUG] loaded <n> entries from pulse file" to standard error.
// Returns whether it reloaded.
bool refresh_pulse_cache(PulseCache& cache, const std::filesystem::path& pulse_file);

// Debug form of a stamp for trace lines: "None", or "Some(<modification time
// in nanoseconds since 1970>)".
std::string debug_text(const std::optional<platform::FileStamp>& stamp);

}  // namespace tandrel
