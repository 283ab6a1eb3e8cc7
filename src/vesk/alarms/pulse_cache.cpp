/*
 * Keeps a copy of the alarms in memory in step with the pulse file: startup seeds it with alarms
 * and their stamp, then each refresh compares a fresh stamp with the cached one and stops there
 * when they agree.
 */
#include "vesk/alarms/pulse_cache.h"

#include <fmt/format.h>

#include "common/base/output.h"
#include "common/base/trace.h"

namespace tandrel {

PulseCache start_pulse_cache(std::vector<Alarm> alarms, const std::optional<platform::FileStamp>& source_stamp) {
  return PulseCache{std::move(alarms), source_stamp, {}};
}

std::string debug_text(const std::optional<platform::FileStamp>& stamp) {
  if (!stamp) return "None";
  return fmt::format("Some({})", stamp->modified_ns);
}

bool refresh_pulse_cache(PulseCache& cache, const std::filesystem::path& pulse_file) {
  const std::optional<platform::FileStamp> current = platform::file_stamp(pulse_file);
  if (current == cache.stamp) return false;

  if (trace_enabled()) {
    write_err(fmt::format("[POLL-DEBUG] mtime changed: {} -> {}\n", debug_text(cache.stamp), debug_text(current)));
  }
  PulseLoad load = load_pulse_file(pulse_file);
  if (trace_enabled()) write_err(fmt::format("[POLL-DEBUG] loaded {} entries from pulse file\n", load.alarms.size()));
  cache.alarms = std::move(load.alarms);
  // If the file vanished between the two stamps, the older one is kept, and the next refresh sees
  // the difference and reloads.
  cache.stamp = load.stamp ? load.stamp : current;
  return true;
}

}  // namespace tandrel
