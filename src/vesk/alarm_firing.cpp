/*
 * Turns due alarms into messages in a listener's spool. Alarms are split by the current time into
 * fired and remaining; the fired ones are enqueued as one batch, and the pulse file is then
 * rewritten without them. startup_scan does this once from the file and builds the cache, and
 * drain_due_into_cache repeats it from that cache. Both hold the pulse file's lock from before the
 * enqueue until after the rewrite, and both leave due alarms for a later pass when the lock is not
 * free.
 */
#include "vesk/alarm_firing.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/clock.h"
#include "common/output.h"
#include "common/perch_path.h"
#include "common/spool.h"
#include "common/time_text.h"
#include "common/trace.h"

namespace tandrel {
namespace {

// The line is built by the caller before the check here, so calls on a frequent path should test
// trace_enabled() first, as drain_due_into_cache does.
void trace(const std::string& line) {
  if (trace_enabled()) write_err(line);
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

// Alarms already due are passed over, so an absent result can also mean that the list holds only
// due ones. With now at 100, epochs 90, 130 and 120 give 120.
std::optional<std::int64_t> next_due_epoch(const std::vector<Alarm>& alarms) {
  const std::int64_t now = now_secs();
  std::optional<std::int64_t> next;
  for (const Alarm& alarm : alarms) {
    if (alarm.epoch > now && (!next || alarm.epoch < *next)) next = alarm.epoch;
  }
  return next;
}

FireOutcome split_due(const std::vector<Alarm>& alarms) {
  const std::int64_t now = now_secs();
  FireOutcome outcome;
  // An alarm due exactly now counts as fired. Both lists keep the input order.
  for (const Alarm& alarm : alarms) (alarm.epoch > now ? outcome.remaining : outcome.fired).push_back(alarm);
  return outcome;
}

// Leaves the pulse file alone: taking the fired alarms out of it is up to the caller.
FireOutcome fire_due(const std::vector<Alarm>& alarms, const std::string& vesk_id) {
  FireOutcome outcome = split_due(alarms);
  fire_alarms(outcome.fired, vesk_id);
  return outcome;
}

std::string timed_pulse_body(std::int64_t due_epoch, std::int64_t fired_epoch, const std::string& message) {
  return fmt::format("TIMED PULSE (target={}; fired={}): {}", local_rfc3339(due_epoch), local_rfc3339(fired_epoch),
                     message);
}

void fire_alarms(const std::vector<Alarm>& alarms, const std::string& vesk_id) {
  if (alarms.empty()) return;
  const std::int64_t fired_at = now_secs();
  std::vector<std::string> bodies;
  bodies.reserve(alarms.size());
  for (const Alarm& alarm : alarms) {
    trace(fmt::format("[FIRE] epoch={} target={} message={}\n", alarm.epoch, local_rfc3339(alarm.epoch),
                      alarm.message));
    bodies.push_back(timed_pulse_body(alarm.epoch, fired_at, alarm.message));
  }
  try {
    // One call stores all bodies, so its single result is reported once for each alarm in the loop
    // below.
    const auto stored = enqueue_messages(perch_path(vesk_id), vesk_id, bodies);
    for (std::size_t i = 0; i < alarms.size(); ++i) {
      if (stored) {
        trace(fmt::format("[FIRE] spooled to {}\n", vesk_id));
      } else {
        write_err(fmt::format("[FIRE-ERROR] spool write failed for {}: {}\n", vesk_id, stored.error()));
      }
    }
  } catch (...) {
    // The fault's own description is not shown.
    for (std::size_t i = 0; i < alarms.size(); ++i) write_err(fmt::format("[FIRE-PANIC] {}: Any {{ .. }}\n", vesk_id));
  }
}

void fire_alarm(const Alarm& alarm, const std::string& vesk_id) { fire_alarms({alarm}, vesk_id); }

PulseCache startup_scan(const std::string& vesk_id, const std::filesystem::path& pulse_file) {
  PulseLoad load = load_pulse_file(pulse_file);
  FireOutcome outcome = split_due(load.alarms);
  // The split copied the alarms, so the loaded list is still whole and can be moved into the
  // cache.
  if (outcome.fired.empty()) return start_pulse_cache(std::move(load.alarms), load.mtime);
  const auto lock = lock_pulse_file(pulse_file, kListenerLockBound);
  // Nothing has fired yet, and the due alarms go into the cache with the rest, where
  // drain_due_into_cache finds them on a later pass.
  if (!lock) return start_pulse_cache(std::move(load.alarms), load.mtime);
  fire_alarms(outcome.fired, vesk_id);
  PulseLoad rewritten = remove_fired_alarms(*lock, pulse_file, outcome.fired, outcome.remaining);
  return start_pulse_cache(std::move(rewritten.alarms), rewritten.mtime);
}

void drain_due_into_cache(PulseCache& cache, const std::string& vesk_id, const std::filesystem::path& pulse_file) {
  // Every idle iteration comes here, mostly with nothing due: that costs no
  // formatting and no copy of the cache unless tracing is on.
  const bool tracing = trace_enabled();
  if (tracing) write_err(fmt::format("[DRAIN-DEBUG] called with {} entries\n", cache.alarms.size()));
  if (cache.alarms.empty()) {
    if (tracing) write_err("[DRAIN-DEBUG] cache empty, returning early\n");
    return;
  }
  if (tracing) {
    write_err(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}\n", now_secs(), debug_text(cache.alarms)));
  }
  const std::int64_t now = now_secs();
  // The same test as in split_due, without its copies: an epoch equal to now is due.
  if (std::none_of(cache.alarms.begin(), cache.alarms.end(), [now](const Alarm& alarm) { return alarm.epoch <= now; })) {
    if (tracing) write_err(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}\n", cache.alarms.size()));
    return;
  }
  // split_due reads the clock again, so it may also take alarms that came due since the check
  // above; if the clock was set back, it may take none.
  FireOutcome outcome = split_due(cache.alarms);
  if (!outcome.fired.empty()) {
    const auto lock = lock_pulse_file(pulse_file, kListenerLockBound);
    if (!lock) {
      trace(fmt::format("[DRAIN-DEBUG] pulse file lock not free ({}); firing at the next iteration\n",
                        lock.error().message()));
      // The cache is left untouched, so the same alarms are still due at the next call.
      return;
    }
    fire_alarms(outcome.fired, vesk_id);
    trace(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}\n", outcome.fired.size(), outcome.remaining.size()));
    PulseLoad rewritten = remove_fired_alarms(*lock, pulse_file, outcome.fired, outcome.remaining);
    // The list and its mtime come from the same rewrite and are replaced together, so the cache
    // describes one state of the file.
    cache.alarms = std::move(rewritten.alarms);
    cache.mtime = rewritten.mtime;
    return;
  }
  trace(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}\n", outcome.fired.size(), outcome.remaining.size()));
}

std::string debug_text(const std::vector<Alarm>& alarms) {
  std::string text = "[";
  for (const Alarm& alarm : alarms) {
    // Longer than the opening bracket means an entry is already there: two alarms give [(90, "a"),
    // (120, "b")].
    if (text.size() > 1) text += ", ";
    text += fmt::format("({}, {})", alarm.epoch, quoted(alarm.message));
  }
  return text + "]";
}

}  // namespace tandrel
