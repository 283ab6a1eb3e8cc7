/*
 * Keeps alarms and modification time together as a pair taken from one reading of the pulse file.
 * Refreshing comes first in an iteration and compares times; committing comes after firing and
 * stores the pair the rewrite returned. The next refresh then finds equal times and skips the
 * reload.
 */
#include "vesk/pulse_cache.h"

#include <fmt/format.h>

#include "common/output.h"
#include "common/trace.h"

namespace tandrel {

PulseCache start_pulse_cache(std::vector<Alarm> alarms, const std::optional<FileTime>& source_mtime) {
  return PulseCache{std::move(alarms), source_mtime};
}

bool refresh_pulse_cache(PulseCache& cache, const std::filesystem::path& pulse_file) {
  const std::optional<FileTime> current = modification_time(pulse_file);
  if (current == cache.mtime) return false;

  if (trace_enabled()) {
    write_err(fmt::format("[POLL-DEBUG] mtime changed: {} -> {}\n", debug_text(cache.mtime), debug_text(current)));
  }
  PulseLoad load = load_pulse_file(pulse_file);
  if (trace_enabled()) write_err(fmt::format("[POLL-DEBUG] loaded {} entries from pulse file\n", load.alarms.size()));
  cache.alarms = std::move(load.alarms);
  // If the file vanishes between the two time checks, the load has no time and the earlier one is
  // kept; the next refresh sees absent differ from it and reloads.
  cache.mtime = load.mtime ? load.mtime : current;
  return true;
}

void commit_fired_alarms(PulseCache& cache, const std::filesystem::path& pulse_file, const std::vector<Alarm>& fired,
                         const std::vector<Alarm>& not_due) {
  if (fired.empty()) return;
  PulseLoad rewritten = remove_fired_alarms(pulse_file, fired, not_due);
  cache.alarms = std::move(rewritten.alarms);
  cache.mtime = rewritten.mtime;
}

void settle_after_drain(PulseCache& cache, const std::filesystem::path& pulse_file, std::size_t alarms_before) {
  if (cache.alarms.size() < alarms_before) cache.mtime = modification_time(pulse_file);
}

}  // namespace tandrel
