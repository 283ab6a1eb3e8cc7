// The listener's in-memory copy of its pulse file, kept in step with the file
// by its modification time: the file is read again only when that time
// changed (or the file appeared or disappeared).
//
// Thread safety: a cache belongs to the poll loop's thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/file_meta.h"
#include "vesk/pulse_file.h"

namespace tandrel {

struct PulseCache {
  std::vector<Alarm> alarms;      // in file order
  std::optional<FileTime> mtime;  // of the file version the alarms came from
};

// The cache as the startup scan leaves it: the alarms and the modification
// time of the file version they came from, that is the load's when nothing
// fired and the one remove_fired_alarms returned when the scan rewrote the
// file. Not the file's time now: a writer that slipped in after that version
// must still show as a change at the first refresh.
PulseCache start_pulse_cache(std::vector<Alarm> alarms, const std::optional<FileTime>& source_mtime);

// The step at the start of every iteration. When the file's modification time
// differs from the cached one (absent counts as a value), reloads the file,
// replaces the alarms whole and caches the load's time (the time just read
// when the load has none). While tracing is on it writes
// "[POLL-DEBUG] mtime changed: <old> -> <new>" and
// "[POLL-DEBUG] loaded <n> entries from pulse file" to standard error.
// Returns whether it reloaded.
bool refresh_pulse_cache(PulseCache& cache, const std::filesystem::path& pulse_file);

// After the listener has fired alarms: removes them from the file under its
// lock (remove_fired_alarms, with not_due the cache's alarms that did not
// fire) and takes the file's resulting alarms and time. The time is read
// before the lock is released, so a writer that comes right after the rewrite
// still shows as a change. Does nothing when none fired.
void commit_fired_alarms(PulseCache& cache, const std::filesystem::path& pulse_file, const std::vector<Alarm>& fired,
                         const std::vector<Alarm>& not_due);

// For a drain that rewrote the file with write_pulse_file: when the cache
// holds fewer alarms than before the drain, the cached time becomes the file's
// current one (absent when unreadable), so the listener's own rewrite is not
// taken for someone else's change. A writer that lands between that rewrite
// and this call goes unnoticed until the next change; commit_fired_alarms has
// no such gap and needs no call of this.
void settle_after_drain(PulseCache& cache, const std::filesystem::path& pulse_file, std::size_t alarms_before);

}  // namespace tandrel
