// Firing due alarms: each due alarm becomes one alarm event in the spool of
// the listener's own perch (sender: the listener itself; its body the
// "TIMED PULSE" text) and then leaves the pulse file. The listener later
// shows it as an alarm record, made from the event's fields.
//
// Firing happens under the pulse file's lock and from what the file holds
// then, never from the cache alone: an alarm that another listener of the
// id (or an editor) took out meanwhile does not fire. The order is claim,
// commit, remove (vesk/alarm_claims.h): an alarm leaves the file only after
// its pulse is committed, and an alarm whose pulse is committed never fires
// again, whether the removal failed or the process died before it. When the
// lock, the file or the spool fails, nothing is lost: the alarms stay in the
// file, one console line says why, and firing is tried again after a pause
// that grows with each failure (FiringRetry).
//
// Thread safety: runs on the poll loop's thread; the pulse file and the spool
// are shared with other processes through their own locking.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/store/event.h"
#include "vesk/alarms/pulse_cache.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {

// The smallest epoch strictly after now_secs(), or nullopt when no alarm lies
// in the future (due ones are the drain's business).
std::optional<std::int64_t> next_due_epoch(const std::vector<Alarm>& alarms);

// "TIMED PULSE (target=<due>; fired=<now>): <message>" with both times as
// local %Y-%m-%dT%H:%M:%S%:z.
std::string timed_pulse_body(std::int64_t due_epoch, std::int64_t fired_epoch, const std::string& message);

// The alarm event of a firing, from vesk_id to itself: its fields for the
// alarm record, and the timed pulse text as its body for readers of the text.
Event alarm_event(const std::string& vesk_id, std::int64_t due_epoch, std::int64_t fired_epoch,
                  const std::string& message);

// Start-up: loads the pulse file, fires what is overdue as the drain does,
// and returns the cache the poll loop starts with. When firing cannot go on
// now, the cache holds the overdue alarms and the first drain tries again.
// The pulses go into the spool in spool_dir (the listener's own perch).
PulseCache startup_scan(const std::string& vesk_id, const std::filesystem::path& pulse_file,
                        const std::filesystem::path& spool_dir);

// Once per iteration: when the cache has a due alarm (or the file still holds
// fired ones) and no pause after a failure is running, fires what the file
// holds due under its lock, as one batch, and then removes it from the file.
// The cache becomes what the file then holds (alarms that other writers added
// meanwhile included). Trace lines while tracing is on.
void drain_due_into_cache(PulseCache& cache, const std::string& vesk_id, const std::filesystem::path& pulse_file,
                          const std::filesystem::path& spool_dir);

// Before the wait that ends at epoch's second: gives the alarms due then
// that have no claim yet one in the file, under its lock, so that firing
// them at that second writes the file once (removing them) instead of twice.
// Does nothing when the lock is not had at once, the file cannot be read or
// written, or firing pauses after a failure: the firing claims them then,
// as it always does. The cache becomes what the file then holds.
void claim_ahead(PulseCache& cache, std::int64_t epoch, const std::filesystem::path& pulse_file);

// The pause left before firing may be tried again after a failure; nullopt
// when it may be tried now. The poll loop's wait ends by then, instead of at
// the due instant of an alarm that could not fire.
std::optional<std::chrono::milliseconds> firing_pause_left(const PulseCache& cache);

// Debug form of a list for trace lines: [(100, "a"), (200, "b")].
std::string debug_text(const std::vector<Alarm>& alarms);

}  // namespace tandrel
