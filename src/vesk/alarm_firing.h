// Firing due alarms: each due alarm becomes one "TIMED PULSE" message in the
// spool of the listener's own perch (sender: the listener itself) and leaves
// the pulse file. The listener later shows it as an alarm record.
//
// Thread safety: runs on the poll loop's thread; the pulse file and the spool
// are shared with other processes through their own locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/pulse_cache.h"
#include "vesk/pulse_file.h"

namespace tandrel {

// The smallest epoch strictly after now_secs(), or nullopt when no alarm lies
// in the future (due ones are the drain's business).
std::optional<std::int64_t> next_due_epoch(const std::vector<Alarm>& alarms);

struct FireOutcome {
  std::vector<Alarm> remaining;  // not due, in their order
  std::vector<Alarm> fired;      // fired, in list order
};

// The alarms due at one reading of now_secs() and the rest, both in list
// order. Fires nothing.
FireOutcome split_due(const std::vector<Alarm>& alarms);

// Fires every alarm due at one reading of now_secs(), in list order, as one
// batch (fire_alarms).
FireOutcome fire_due(const std::vector<Alarm>& alarms, const std::string& vesk_id);

// Offers the alarms' timed pulses to the own perch's spool in one
// transaction: all are queued or none. Never fails outward: an insert error
// prints "[FIRE-ERROR] ..." and a fault "[FIRE-PANIC] ..." once per alarm;
// the alarms count as fired either way.
void fire_alarms(const std::vector<Alarm>& alarms, const std::string& vesk_id);
void fire_alarm(const Alarm& alarm, const std::string& vesk_id);

// "TIMED PULSE (target=<due>; fired=<now>): <message>" with both times as
// local %Y-%m-%dT%H:%M:%S%:z.
std::string timed_pulse_body(std::int64_t due_epoch, std::int64_t fired_epoch, const std::string& message);

// Start-up: loads the pulse file, fires what is overdue, removes it from the
// file, and returns the cache the poll loop starts with. When the file's lock
// stays taken for kListenerLockBound, nothing fires here; the first drain
// fires the overdue alarms.
PulseCache startup_scan(const std::string& vesk_id, const std::filesystem::path& pulse_file);

// Once per iteration: fires the cache's due alarms as one batch and then
// removes exactly those from the file, all under the file's lock, so that a
// crash between the two fires at most that batch again. The cache becomes
// what the file then holds (alarms that other writers added meanwhile
// included). When the lock stays taken for kListenerLockBound nothing fires
// and the cache is unchanged: the next iteration tries again. Trace lines
// while tracing is on.
void drain_due_into_cache(PulseCache& cache, const std::string& vesk_id, const std::filesystem::path& pulse_file);

// Debug form of a list for trace lines: [(100, "a"), (200, "b")].
std::string debug_text(const std::vector<Alarm>& alarms);

}  // namespace tandrel
