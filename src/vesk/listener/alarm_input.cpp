// The pulse file as an input: the cache is kept in step with the file when
// its watch tells of a change, the wait ends at the instant the earliest
// alarm becomes due (its epoch second, E.000, on the wall clock), and what
// is due is fired into the spool after the wait (alarm_firing.h).
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/base/trace.h"
#include "common/layout/home.h"
#include "vesk/alarms/alarm_firing.h"
#include "vesk/alarms/pulse_cache.h"
#include "vesk/alarms/pulse_file.h"
#include "vesk/listener/listener_inputs.h"
#include "vesk/output/console_lines.h"

namespace tandrel {
namespace {

// A single wait never lasts longer than this (in whole seconds, rounded up):
// an alarm due later cannot end the wait, and its instant might not fit the
// clock's arithmetic.
constexpr std::int64_t kBeyondAnyWait = 2'147'483'647 / 1000 + 1;

class AlarmInput final : public ListenerInput {
 public:
  explicit AlarmInput(ListenerParts& parts)
      : parts_(parts), pulse_path_(parts.home.pulse_file(parts.options.vesk_id)), watches_(*parts.waker) {
    ensure_pulses_dir(parts.home);
    // Watched before the scan: a writer after it still shows as a change.
    watches_.add(parts.waker->watch_file(pulse_path_));
    pulse_cache_ = startup_scan(parts.options.vesk_id, pulse_path_, parts.own_perch.dir);
    announce_asides();
  }

  std::optional<Stop> before_wait(Iteration& iteration) override {
    if (watches_.look(iteration) && refresh_pulse_cache(pulse_cache_, pulse_path_)) announce_asides();
    return std::nullopt;
  }

  // The wait ends early at the instant the earliest alarm becomes due. An
  // alarm still due gives a deadline already passed, so it is tried again at
  // once, unless firing pauses after a failure: then the wait ends with the
  // pause, and only alarms not yet due may end it earlier.
  void plan(WaitPlan& plan) override {
    watches_.plan(plan);
    const std::optional<std::chrono::milliseconds> pause = firing_pause_left(pulse_cache_);
    if (pause) plan.due_within(*pause);
    // Read only when there are alarms: an idle wait reads no wall clock.
    const std::int64_t now_epoch = pulse_cache_.alarms.empty() ? 0 : now_secs();
    std::optional<std::int64_t> earliest;
    for (const Alarm& alarm : pulse_cache_.alarms) {
      if (pause && alarm.epoch <= now_epoch) continue;
      if (!earliest || alarm.epoch < *earliest) earliest = alarm.epoch;
    }
    // Compared, not subtracted: a file may hold any 64-bit epoch.
    if (earliest && *earliest <= now_epoch + kBeyondAnyWait) {
      // The claims are written now, not at the due instant.
      if (*earliest > now_epoch) claim_ahead(pulse_cache_, *earliest, pulse_path_);
      plan.due_at_wall(std::chrono::system_clock::time_point{std::chrono::seconds(std::max<std::int64_t>(*earliest, 0))});
    }
    if (trace_enabled()) {
      const std::optional<std::int64_t> next_epoch = next_due_epoch(pulse_cache_.alarms);
      write_err(fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now={}\n",
                            next_epoch ? fmt::format("Some({})", *next_epoch) : std::string("None"),
                            clock().monotonic_now().time_since_epoch().count()));
    }
  }

  std::optional<Stop> after_wait(Iteration& iteration) override {
    if (trace_enabled()) {
      write_err(fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries\n", pulse_cache_.alarms.size()));
    }
    const std::size_t alarms_before = pulse_cache_.alarms.size();
    drain_due_into_cache(pulse_cache_, parts_.options.vesk_id, pulse_path_, parts_.own_perch.dir);
    if (pulse_cache_.alarms.size() != alarms_before) iteration.alarm_fired = true;
    return std::nullopt;
  }

 private:
  // Unreadable alarm text set aside beside the pulse file is read by nobody:
  // each such file is named once on the console (and in vesk status). The
  // directory is listed only when the pulse file changed.
  void announce_asides() {
    for (const std::filesystem::path& aside : pulse_asides(pulse_path_)) {
      if (announced_.insert(aside).second) print_pulse_aside(parts_.options.vesk_id, aside);
    }
  }

  ListenerParts& parts_;
  const std::filesystem::path pulse_path_;
  InputWatches watches_;
  PulseCache pulse_cache_;
  std::set<std::filesystem::path> announced_;
};

}  // namespace

std::unique_ptr<ListenerInput> make_alarm_input(ListenerParts& parts) { return std::make_unique<AlarmInput>(parts); }

}  // namespace tandrel
