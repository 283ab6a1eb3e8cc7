#include "vesk/alarms/alarm_firing.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "common/base/clock.h"
#include "common/base/file_meta.h"
#include "common/base/one_line.h"
#include "common/base/output.h"
#include "common/base/time_text.h"
#include "common/base/trace.h"
#include "common/base/utf8.h"
#include "common/store/spool.h"
#include "common/store/sqlite_error.h"
#include "vesk/alarms/alarm_claims.h"
#include "vesk/output/console_lines.h"

namespace tandrel {
namespace {

using std::chrono::milliseconds;

// The pause after a failed try doubles from the first to the longest.
constexpr milliseconds kFirstPause{250};
constexpr milliseconds kLongestPause{4000};

// A file that cannot be read may be half written by a program that rewrites
// it in place: it is read again this many times, this far apart, before it
// is left alone for now.
constexpr int kRereads = 4;
constexpr milliseconds kRereadPause{50};

void trace(const std::string& line) {
  if (trace_enabled()) write_err(line);
}

std::string quoted(const std::string& text) { return one_line(text, OneLine::quoted); }

struct SpoolFailure {
  bool fault = false;  // an exception, not an error the spool returned
  std::error_code code;
  std::string text;
};

// Queues the alarms' pulses and records their claims, in one transaction.
std::optional<SpoolFailure> queue_pulses(const std::vector<Alarm>& alarms, const std::string& vesk_id,
                                         const std::filesystem::path& spool_dir) {
  const std::int64_t fired_at = now_secs();
  std::vector<Event> pulses;
  std::vector<std::string> claims;
  pulses.reserve(alarms.size());
  for (const Alarm& alarm : alarms) {
    trace(fmt::format("[FIRE] epoch={} target={} message={}\n", alarm.epoch, local_rfc3339(alarm.epoch),
                      alarm.message));
    pulses.push_back(alarm_event(vesk_id, alarm.epoch, fired_at, alarm.message));
    if (!alarm.claim.empty()) claims.push_back(alarm.claim);
  }
  try {
    const auto stored = enqueue_all(spool_dir, pulses, fired_at, [&](sqlite::Database& db) {
      return record_fired_claims(db, claims, fired_at);
    });
    if (!stored) return SpoolFailure{false, stored.error().code, sqlite::error_text(stored.error())};
  } catch (...) {
    return SpoolFailure{true, {}, {}};
  }
  for (std::size_t i = 0; i < alarms.size(); ++i) trace(fmt::format("[FIRE] spooled to {}\n", vesk_id));
  return std::nullopt;
}

// One line per alarm. The fault's own description is not shown.
void report_spool_failure(const SpoolFailure& failure, std::size_t alarms, const std::string& vesk_id) {
  for (std::size_t i = 0; i < alarms; ++i) {
    write_err(failure.fault ? fmt::format("[FIRE-PANIC] {}: Any {{ .. }}\n", vesk_id)
                            : fmt::format("[FIRE-ERROR] spool write failed for {}: {}\n", vesk_id, failure.text));
  }
}

// Tells a problem once, however often it recurs: again only once it is
// another one.
void report_once(PulseCache& cache, const FiringProblem& problem, const std::function<void()>& report) {
  if (cache.retry.reported != problem) report();
  cache.retry.reported = problem;
}

// Firing waits for a while; the problem is told once (report_once). words
// are for the trace line.
void hold(PulseCache& cache, const FiringProblem& problem, const std::string& words,
          const std::function<void()>& report) {
  FiringRetry& retry = cache.retry;
  retry.backoff = retry.backoff.count() == 0 ? kFirstPause : std::min(retry.backoff * 2, kLongestPause);
  retry.at = clock().monotonic_now() + retry.backoff;
  report_once(cache, problem, report);
  trace(fmt::format("[DRAIN-DEBUG] firing held for {} ms: {}\n", retry.backoff.count(), words));
}

void resume(PulseCache& cache) {
  cache.retry.at.reset();
  cache.retry.backoff = milliseconds(0);
  cache.retry.reported.reset();
}

PulseReading read_settled(const std::filesystem::path& pulse_file) {
  PulseReading reading = read_pulse_file(pulse_file);
  for (int i = 0; i < kRereads && reading.problem; ++i) {
    std::this_thread::sleep_for(kRereadPause);
    reading = read_pulse_file(pulse_file);
  }
  return reading;
}

std::vector<Alarm> without_fired(const std::vector<Alarm>& alarms, const std::set<std::string>& fired) {
  std::vector<Alarm> left;
  for (const Alarm& alarm : alarms) {
    if (alarm.claim.empty() || !fired.contains(alarm.claim)) left.push_back(alarm);
  }
  return left;
}

// One firing under the pulse file's lock: read the file, claim what is due,
// commit the pulses with their claims, remove them from the file. Returns
// how many fired; on a failure the cache is held (hold) and the alarms stay.
std::size_t fire_from_file(PulseCache& cache, const std::string& vesk_id, const std::filesystem::path& pulse_file,
                           const std::filesystem::path& spool_dir) {
  const auto lock = lock_pulse_file(pulse_file, kListenerLockBound);
  if (!lock && !metadata_readable(pulse_file)) {
    // The file (or its whole directory) is gone, and with it every alarm.
    cache.alarms.clear();
    cache.stamp.reset();
    cache.retry.file_holds_fired = false;
    return 0;
  }
  if (!lock) {
    const std::string problem =
        fmt::format("cannot lock {}: {}", path_text(pulse_lock_path(pulse_file)),
                    lock.error() == std::errc::timed_out
                        ? fmt::format("another writer held it for {} ms", kListenerLockBound.count())
                        : lock.error().description());
    hold(cache, {FiringProblem::Step::lock, lock.error().code, {}}, problem,
         [&] { print_alarms_held(vesk_id, problem); });
    return 0;
  }

  PulseReading reading = read_settled(pulse_file);
  if (!reading.present || reading.problem) {
    // Nothing to fire from: the file is gone, or what it holds is unknown.
    // It is left as it is and read again when it changes.
    cache.alarms.clear();
    cache.stamp = reading.load.stamp;
    cache.retry.file_holds_fired = false;
    if (reading.problem) {
      const std::string problem =
          fmt::format("{} {}; its alarms fire once it can be read", path_text(pulse_file), *reading.problem);
      report_once(cache, {FiringProblem::Step::file_unreadable, {}, reading.load.stamp},
                  [&] { print_alarms_held(vesk_id, problem); });
    }
    return 0;
  }
  std::vector<Alarm> alarms = reading.load.alarms;

  std::vector<std::string> claims;
  for (const Alarm& alarm : alarms) {
    if (!alarm.claim.empty()) claims.push_back(alarm.claim);
  }
  const auto fired_before = recorded_claims(spool_dir, claims);
  if (!fired_before) {
    const std::string problem = "cannot read which alarms have fired: " + sqlite::error_text(fired_before.error());
    hold(cache, {FiringProblem::Step::claims_unreadable, fired_before.error().code, {}}, problem,
         [&] { print_alarms_held(vesk_id, problem); });
    cache.alarms = std::move(alarms);
    cache.stamp = reading.load.stamp;
    return 0;
  }

  // Claims go into the file before anything is queued, so that the alarms
  // can be told as fired once their pulses are in, whatever happens next.
  const std::int64_t now = now_secs();
  std::vector<Alarm> due;
  std::vector<Alarm> left;
  bool claimed = false;
  std::set<std::string> claims_seen;
  for (Alarm& alarm : alarms) {
    if (!alarm.claim.empty() && fired_before->contains(alarm.claim)) continue;
    if (alarm.epoch <= now) {
      // A claim met twice (an element copied by hand) would make the record
      // refuse the batch for ever: the copy gets a claim of its own.
      if (alarm.claim.empty() || !claims_seen.insert(alarm.claim).second) {
        alarm.claim = new_alarm_claim();
        claimed = true;
      }
      due.push_back(alarm);
    } else {
      left.push_back(alarm);
    }
  }
  const bool file_holds_fired = alarms.size() != due.size() + left.size();
  if (claimed) {
    if (const auto written = write_pulse_file_locked(*lock, pulse_file, alarms); !written) {
      const std::string problem = "cannot claim the due alarms: " + written.error();
      hold(cache, {FiringProblem::Step::claim_not_written, {}, {}}, problem,
           [&] { print_alarms_held(vesk_id, problem); });
      cache.alarms = without_fired(reading.load.alarms, *fired_before);  // the file as it still is
      cache.stamp = reading.load.stamp;
      return 0;
    }
  }
  if (!due.empty()) {
    if (const auto failure = queue_pulses(due, vesk_id, spool_dir)) {
      const std::string problem = failure->fault ? std::string("fault while queueing") : failure->text;
      const FiringProblem kind = failure->fault ? FiringProblem{FiringProblem::Step::queue_fault, {}, {}}
                                                : FiringProblem{FiringProblem::Step::not_queued, failure->code, {}};
      hold(cache, kind, problem, [&] { report_spool_failure(*failure, due.size(), vesk_id); });
      cache.alarms = without_fired(alarms, *fired_before);
      cache.stamp = platform::file_stamp(pulse_file);
      return 0;
    }
  }

  cache.alarms = left;
  if (!due.empty() || file_holds_fired) {
    if (const auto written = write_pulse_file_locked(*lock, pulse_file, left); !written) {
      cache.retry.file_holds_fired = true;
      const std::string problem = written.error();
      hold(cache, {FiringProblem::Step::not_rewritten, {}, {}}, problem,
           [&] { print_pulse_not_rewritten(vesk_id, problem); });
      cache.stamp = platform::file_stamp(pulse_file);
      return due.size();
    }
  }
  // Read before the lock is released: a writer that comes right after the
  // rewrite still shows as a change.
  cache.stamp = platform::file_stamp(pulse_file);
  cache.retry.file_holds_fired = false;
  resume(cache);
  return due.size();
}

bool has_due(const PulseCache& cache, std::int64_t now) {
  return cache.retry.file_holds_fired ||
         std::any_of(cache.alarms.begin(), cache.alarms.end(), [now](const Alarm& alarm) { return alarm.epoch <= now; });
}

}  // namespace

std::optional<std::int64_t> next_due_epoch(const std::vector<Alarm>& alarms) {
  const std::int64_t now = now_secs();
  std::optional<std::int64_t> next;
  for (const Alarm& alarm : alarms) {
    if (alarm.epoch > now && (!next || alarm.epoch < *next)) next = alarm.epoch;
  }
  return next;
}

std::string timed_pulse_body(std::int64_t due_epoch, std::int64_t fired_epoch, const std::string& message) {
  return fmt::format("TIMED PULSE (target={}; fired={}): {}", local_rfc3339(due_epoch), local_rfc3339(fired_epoch),
                     message);
}

Event alarm_event(const std::string& vesk_id, std::int64_t due_epoch, std::int64_t fired_epoch,
                  const std::string& message) {
  Event event{EventKind::alarm, vesk_id, timed_pulse_body(due_epoch, fired_epoch, message), {}, {}, {}};
  event.alarm = AlarmFields{local_rfc3339(due_epoch), local_rfc3339(fired_epoch), message};
  return event;
}

PulseCache startup_scan(const std::string& vesk_id, const std::filesystem::path& pulse_file,
                        const std::filesystem::path& spool_dir) {
  PulseLoad load = load_pulse_file(pulse_file);
  PulseCache cache = start_pulse_cache(std::move(load.alarms), load.stamp);
  if (has_due(cache, now_secs())) fire_from_file(cache, vesk_id, pulse_file, spool_dir);
  return cache;
}

void drain_due_into_cache(PulseCache& cache, const std::string& vesk_id, const std::filesystem::path& pulse_file,
                          const std::filesystem::path& spool_dir) {
  // Every idle iteration comes here, mostly with nothing due: that costs no
  // formatting and no copy of the cache unless tracing is on.
  const bool tracing = trace_enabled();
  if (tracing) write_err(fmt::format("[DRAIN-DEBUG] called with {} entries\n", cache.alarms.size()));
  if (cache.alarms.empty() && !cache.retry.file_holds_fired) {
    if (tracing) write_err("[DRAIN-DEBUG] cache empty, returning early\n");
    return;
  }
  if (tracing) {
    write_err(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}\n", now_secs(), debug_text(cache.alarms)));
  }
  if (!has_due(cache, now_secs()) || firing_pause_left(cache)) {
    if (tracing) write_err(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}\n", cache.alarms.size()));
    return;
  }
  const std::size_t fired = fire_from_file(cache, vesk_id, pulse_file, spool_dir);
  if (tracing) write_err(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}\n", fired, cache.alarms.size()));
}

void claim_ahead(PulseCache& cache, std::int64_t epoch, const std::filesystem::path& pulse_file) {
  const auto unclaimed_at = [epoch](const Alarm& alarm) { return alarm.epoch == epoch && alarm.claim.empty(); };
  if (std::none_of(cache.alarms.begin(), cache.alarms.end(), unclaimed_at) || firing_pause_left(cache)) return;
  // A lock that is not had at once is left to the firing: it claims then.
  const auto lock = lock_pulse_file(pulse_file, milliseconds(0));
  if (!lock) return;
  PulseReading reading = read_pulse_file(pulse_file);
  if (!reading.present || reading.problem) return;
  std::vector<Alarm> alarms = std::move(reading.load.alarms);
  std::set<std::string> claims_seen;
  for (const Alarm& alarm : alarms) {
    if (!alarm.claim.empty()) claims_seen.insert(alarm.claim);
  }
  bool claimed = false;
  for (Alarm& alarm : alarms) {
    if (!unclaimed_at(alarm)) continue;
    alarm.claim = new_alarm_claim();
    claims_seen.insert(alarm.claim);
    claimed = true;
  }
  if (!claimed || !write_pulse_file_locked(*lock, pulse_file, alarms)) return;
  trace(fmt::format("[DRAIN-DEBUG] claimed ahead the alarms due at {}\n", epoch));
  // What the file holds now, claims and all; alarms another writer fired
  // meanwhile drop out at the firing, which looks their claims up.
  cache.alarms = std::move(alarms);
  cache.stamp = platform::file_stamp(pulse_file);
}

std::optional<std::chrono::milliseconds> firing_pause_left(const PulseCache& cache) {
  if (!cache.retry.at) return std::nullopt;
  const auto left = std::chrono::ceil<milliseconds>(*cache.retry.at - clock().monotonic_now());
  if (left.count() <= 0) return std::nullopt;
  return left;
}

std::string debug_text(const std::vector<Alarm>& alarms) {
  std::string text = "[";
  for (const Alarm& alarm : alarms) {
    if (text.size() > 1) text += ", ";
    text += fmt::format("({}, {})", alarm.epoch, quoted(alarm.message));
  }
  return text + "]";
}

}  // namespace tandrel
