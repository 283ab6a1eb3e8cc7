#include "vesk/poll_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>

#include "common/cached_install_lookup.h"
#include "common/clock.h"
#include "common/endpoint.h"
#include "common/fatal.h"
#include "common/file_meta.h"
#include "common/home.h"
#include "common/layout.h"
#include "common/listener_record.h"
#include "common/output.h"
#include "common/perch_path.h"
#include "common/plugin_lookup.h"
#include "common/probes.h"
#include "common/process_checks.h"
#include "common/project_history.h"
#include "common/startup_record.h"
#include "common/time_text.h"
#include "common/trace.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/loop_waker.h"
#include "platform/process.h"
#include "vesk/alarm_firing.h"
#include "vesk/console_lines.h"
#include "vesk/deferred_lines.h"
#include "vesk/delivery.h"
#include "vesk/file_drop_watch.h"
#include "vesk/forwarder.h"
#include "vesk/handoff.h"
#include "vesk/perch_markers.h"
#include "vesk/pulse_cache.h"
#include "vesk/pulse_file.h"

namespace tandrel {
namespace {

using std::chrono::steady_clock;

constexpr std::uint32_t kDefaultSocketWaitCapMs = 500;

// A clock that tests drive cannot arm an OS timer; with one installed the
// wait looks at it again this often.
constexpr std::chrono::milliseconds kDrivenClockLookMs{20};
constexpr std::int64_t kLongestWaitMs = 2'147'483'647;

// A single wait never lasts longer than kLongestWaitMs, so a longer interval
// behaves as this one; bounding it keeps the time arithmetic from wrapping.
constexpr std::chrono::milliseconds kLongestInterval{std::numeric_limits<std::uint32_t>::max()};

// A lifetime beyond this is no limit at all (and could not be added to the
// monotonic clock without overflow).
constexpr std::uint64_t kLongestLifetimeSecs = 100ULL * 366 * 24 * 60 * 60;

ListenerEnd end_with(int status) { return ListenerEnd{status}; }
ListenerEnd returned() { return ListenerEnd{std::nullopt}; }

// Milliseconds left until the wake-up time, zero when it has passed, bounded
// by the endpoint's cap.
int socket_wait_ms(steady_clock::time_point wake_up, std::uint32_t cap_ms) {
  const auto left = std::max(wake_up - clock().monotonic_now(), steady_clock::duration::zero());
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole).count();
  std::int64_t ms = whole.count() * 1000 + nanos / 1'000'000;
  ms = std::min<std::int64_t>(ms, kLongestWaitMs);
  ms = std::min<std::int64_t>(ms, cap_ms);
  return static_cast<int>(std::max<std::int64_t>(ms, 0));
}

class Listener {
 public:
  explicit Listener(const PollOptions& options)
      : options_(options),
        interval_(std::chrono::milliseconds(
            std::min<std::uint64_t>(options.interval_ms, static_cast<std::uint64_t>(kLongestInterval.count())))) {}

  ListenerEnd run() {
    if (auto end = start()) return *end;
    for (;;) {
      if (auto end = iterate()) return *end;
    }
  }

 private:
  // Start-up, in order. Returns an end when the listener stops during it.
  std::optional<ListenerEnd> start() {
    (void)veskery_dir();
    perch_ = perch_path(options_.vesk_id, options_.parent_id);
    own_perch_ = perch_path(options_.vesk_id);
    ready_path_ = ready_file_of(perch_);
    info_path_ = info_file_of(perch_);
    // Fixed for the listener's life, as the perch is: the iteration only
    // looks at the path.
    stop_request_ = stop_request_file(options_.vesk_id);
    own_pid_ = platform::current_pid();

    const bool nested_psyche = options_.parent_id.has_value() && options_.psyche;
    if (const auto other = check_duplicate_listener(perch_, own_pid_, options_.takeover, nested_psyche)) {
      print_duplicate(options_.vesk_id, *other);
      return end_with(1);
    }

    if (!metadata_readable(ready_path_) || options_.takeover) {
      prepare_perch(perch_);
      print_ready(options_.vesk_id);
    }

    // Chosen once: a handoff child records the same one.
    session_id_ = choose_session_id(options_.session_id);
    write_startup_record(
        StartupRecordRequest{
            .vesk_id = options_.vesk_id,
            .mode = options_.mode,
            .own_pid = own_pid_,
            .session_id = session_id_,
            .live = options_.live,
            .psyche = options_.psyche,
            .has_parent_id = options_.parent_id.has_value(),
            .info_path = info_path_,
        },
        find_host_session_pid);

    std::error_code cwd_error;
    const std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
    update_project_history(options_.vesk_id, project_names(), git_branch(cwd_error ? std::filesystem::path() : cwd));

    // Created before the interrupt's subscription, whose action wakes it,
    // and before the endpoint, whose intake wakes it from its own thread.
    auto waker = platform::LoopWaker::create();
    if (!waker) throw_fatal("Failed to set up the listener's wait", waker.error().message());
    waker_.emplace(std::move(*waker));

    stop_flag_ = std::make_shared<std::atomic<bool>>(false);
    // Held until the listener ends; after that an interrupt ends the process.
    // The wait is cut short, so that the end comes within the few seconds a
    // closing console allows, whatever the interval.
    interrupt_ = platform::subscribe_to_interrupt([flag = stop_flag_, loop = &*waker_] {
      flag->store(true);
      loop->wake();
    });

    (void)platform::write_file(status_file_of(perch_),
                               fmt::format("STATUS:{} pid={} mode={}", options_.vesk_id, own_pid_, options_.mode));

    // The assistant's client drops output that comes faster than it takes it.
    delivery_.emplace(options_.vesk_id, own_perch_, info_path_, options_.psyche, options_.one_shot,
                      options_.client_pid ? std::optional(OutputPace::for_assistant_client()) : std::nullopt);
    if (delivery_->startup_drain()) return end_with(0);

    // The intake's thread never writes: what it has to say waits here for
    // this thread, so that a console nobody reads cannot hold it up. The
    // lines wait for the next iteration (at most the interval): waking the
    // loop for each would cost a burst of refused connections an iteration
    // apiece, and the intake the time they take.
    deferred_lines_ = std::make_unique<DeferredLines>(
        [id = options_.vesk_id](std::size_t count) { print_lines_left_out(id, count); });
    platform::LoopWaker* const loop = &*waker_;
    DeferredLines* const lines = deferred_lines_.get();
    IntakeHooks hooks;
    hooks.on_message_ready = [loop] { loop->wake(); };
    hooks.on_refused = [id = options_.vesk_id, lines](const Refusal& refusal) {
      lines->keep([id, refusal] {
        print_message_refused(id, refusal.sender ? std::optional<std::string_view>(*refusal.sender) : std::nullopt,
                              refusal.reason);
      });
    };
    hooks.on_limit = [id = options_.vesk_id, lines](const LimitNotice& notice) {
      lines->keep([id, notice] {
        if (notice.reached) {
          print_intake_limit(id, notice.what);
        } else {
          print_intake_room(id, notice.reset);
        }
      });
    };
    auto endpoint = LocalEndpoint::bind(options_.vesk_id, interval_, std::move(hooks));
    if (!endpoint) {
      print_bind_failed(endpoint.error());
      return end_with(1);
    }
    endpoint_.emplace(std::move(*endpoint));

    set_idle_ready(own_perch_);

    if (options_.max_wait_secs && *options_.max_wait_secs <= kLongestLifetimeSecs) {
      lifetime_deadline_ = clock().monotonic_now() + std::chrono::seconds(*options_.max_wait_secs);
    }

    pulse_path_ = pulse_file_path(options_.vesk_id);
    // Without the watch a new alarm is still seen by its modification time,
    // only later: at the end of the current wait.
    (void)waker_->watch_file(pulse_path_);
    pulse_cache_ = startup_scan(options_.vesk_id, pulse_path_);
    announce_pulse_asides();

    std::error_code start_dir_error;
    std::filesystem::path start_dir = std::filesystem::current_path(start_dir_error);
    if (!start_dir_error) {
      // The forward to the companion runs on its own thread: a slow companion
      // must not hold up the loop.
      forwarder_ = std::make_unique<Forwarder>(options_.vesk_id);
      file_drop_watch_.emplace(options_.vesk_id, std::move(start_dir), clock().system_now(),
                               [forwarder = forwarder_.get()](std::string recipient, std::string sender,
                                                              std::string record) {
                                 forwarder->forward(std::move(recipient), std::move(sender), std::move(record));
                               });
    }
    return std::nullopt;
  }

  // One iteration, in order. Returns an end when the listener stops.
  std::optional<ListenerEnd> iterate() {
    if (refresh_pulse_cache(pulse_cache_, pulse_path_)) announce_pulse_asides();

    if (file_drop_watch_ && file_drop_watch_->check() == FileDropWatch::Outcome::signoff) return signoff_end();

    if (lifetime_deadline_ && clock().monotonic_now() >= *lifetime_deadline_) return lifetime_end();

    if (delivery_->check_spool_deadline() == DeliveryOutcome::one_shot_end) return one_shot_end();

    if (stop_flag_->load()) {
      remove_file_quietly(ready_path_);
      return terminated_end();
    }
    if (!metadata_readable(ready_path_)) return terminated_end();
    if (stop_requested(stop_request_)) {
      remove_stop_request(stop_request_);
      remove_file_quietly(ready_path_);
      return terminated_end();
    }
    if (options_.client_pid && !platform::process_alive(*options_.client_pid)) {
      remove_file_quietly(ready_path_);
      return terminated_end();
    }

    if (const auto target = install_lookup_.installed_vesk_exe_if_other()) return end_with(hand_off(*target));

    // Every message ready at the wake-up is shown (or queued) as one batch.
    // The intake wakes the wait as soon as a frame is complete.
    const WaitPlan plan = wait_plan();
    (void)waker_->wait(plan.deadline, plan.timeout);
    deferred_lines_->write_kept();
    if (auto fault = endpoint_->intake_fault()) throw_fatal("The message intake stopped", *fault);
    bool queue_just_drained = false;
    if (std::vector<Arrival> arrivals = endpoint_->take_arrivals(); !arrivals.empty()) {
      queue_just_drained = idle_ready_exists(own_perch_);
      if (delivery_->on_arrivals(std::move(arrivals)) == DeliveryOutcome::one_shot_end) return one_shot_end();
    }

    if (trace_enabled()) {
      write_err(fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries\n", pulse_cache_.alarms.size()));
    }
    const std::size_t alarms_before = pulse_cache_.alarms.size();
    drain_due_into_cache(pulse_cache_, options_.vesk_id, pulse_path_);

    // The arrival step has just drained the queue while idle; unless an alarm
    // fired since, another drain would find nothing and only cost a database
    // open per message.
    if (queue_just_drained && pulse_cache_.alarms.size() == alarms_before) return std::nullopt;
    if (delivery_->idle_delivery() == DeliveryOutcome::one_shot_end) return one_shot_end();
    return std::nullopt;
  }

  struct WaitPlan {
    std::optional<std::chrono::system_clock::time_point> deadline;  // wall clock
    std::chrono::milliseconds timeout;
  };

  // The wait lasts the interval (bounded by the endpoint's cap) and ends
  // early at the instant the earliest alarm becomes due: its epoch second,
  // E.000, on the wall clock. An alarm still due gives a deadline already
  // passed, so it is tried again at once, unless firing pauses after a
  // failure: then the wait ends with the pause, and only alarms not yet due
  // may end it earlier.
  WaitPlan wait_plan() const {
    const steady_clock::time_point now = clock().monotonic_now();
    WaitPlan plan{std::nullopt, std::chrono::milliseconds(socket_wait_ms(
                                    now + interval_, endpoint_->poll_wait_ms().value_or(kDefaultSocketWaitCapMs)))};
    const std::optional<std::chrono::milliseconds> pause = firing_pause_left(pulse_cache_);
    if (pause) plan.timeout = std::min(plan.timeout, *pause);
    // Read only when there are alarms: an idle wait reads no wall clock.
    const std::int64_t now_epoch = pulse_cache_.alarms.empty() ? 0 : now_secs();
    std::optional<std::int64_t> earliest;
    for (const Alarm& alarm : pulse_cache_.alarms) {
      if (pause && alarm.epoch <= now_epoch) continue;
      if (!earliest || alarm.epoch < *earliest) earliest = alarm.epoch;
    }
    // An alarm due after the longest interval cannot end this wait, and its
    // instant might not fit the clock's arithmetic. (Compared, not
    // subtracted: a file may hold any 64-bit epoch.)
    constexpr std::int64_t kBeyondAnyInterval = kLongestInterval.count() / 1000 + 1;
    if (earliest && *earliest <= now_epoch + kBeyondAnyInterval) {
      const std::chrono::system_clock::time_point due{std::chrono::seconds(std::max<std::int64_t>(*earliest, 0))};
      if (clock().is_system_clock()) {
        plan.deadline = due;
      } else {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - clock().system_now());
        plan.timeout = std::clamp(left, std::chrono::milliseconds(0), std::min(plan.timeout, kDrivenClockLookMs));
      }
    }
    if (trace_enabled()) {
      const std::optional<std::int64_t> next_epoch = next_due_epoch(pulse_cache_.alarms);
      write_err(fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now={}\n",
                            next_epoch ? fmt::format("Some({})", *next_epoch) : std::string("None"),
                            clock().monotonic_now().time_since_epoch().count()));
    }
    return plan;
  }

  // Unreadable alarm text set aside beside the pulse file is read by nobody:
  // each such file is named once on the console (and in vesk status). The
  // directory is listed only when the pulse file changed.
  void announce_pulse_asides() {
    for (const std::filesystem::path& aside : pulse_asides(pulse_path_)) {
      if (announced_asides_.insert(aside).second) print_pulse_aside(options_.vesk_id, aside);
    }
  }

  ListenerEnd terminated_end() {
    endpoint_->unregister();
    print_terminated(options_.vesk_id);
    return end_with(0);
  }

  ListenerEnd signoff_end() {
    print_stop(options_.vesk_id);
    remove_file_quietly(ready_path_);
    endpoint_->unregister();
    clean_perch(perch_);
    return end_with(0);
  }

  ListenerEnd lifetime_end() {
    const std::string timestamp = local_timestamp();
    clear_idle_ready_of(options_.vesk_id);
    endpoint_->retire();
    print_pulse_trigger(timestamp);
    return end_with(0);
  }

  ListenerEnd one_shot_end() {
    endpoint_->retire();
    return returned();
  }

  int hand_off(const std::filesystem::path& target) {
    return run_handoff(HandoffRequest{
                           .vesk_id = options_.vesk_id,
                           .ready_path = ready_path_,
                           .live = options_.live,
                           .psyche = options_.psyche,
                           .session_id = session_id_,
                           .mode = options_.mode,
                           .client_pid = options_.client_pid,
                       },
                       *endpoint_, target);
  }

  const PollOptions options_;
  const std::chrono::milliseconds interval_;
  std::filesystem::path perch_;
  std::filesystem::path own_perch_;
  std::filesystem::path ready_path_;
  std::filesystem::path info_path_;
  std::filesystem::path stop_request_;
  std::uint32_t own_pid_ = 0;
  std::string session_id_;
  // Declared before the interrupt's subscription and the endpoint, so that
  // it outlives the action and the intake thread that wake it.
  std::optional<platform::LoopWaker> waker_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  platform::InterruptSubscription interrupt_;
  std::optional<MessageDelivery> delivery_;
  // Declared before the endpoint so that they outlive the intake thread that
  // uses them.
  std::unique_ptr<DeferredLines> deferred_lines_;
  std::optional<LocalEndpoint> endpoint_;
  std::optional<steady_clock::time_point> lifetime_deadline_;
  std::filesystem::path pulse_path_;
  PulseCache pulse_cache_;
  std::set<std::filesystem::path> announced_asides_;
  CachedInstallLookup install_lookup_;
  // Declared before the watch that uses it. Its destructor sends what is
  // still queued, so that an end never drops a forward.
  std::unique_ptr<Forwarder> forwarder_;
  std::optional<FileDropWatch> file_drop_watch_;
};

}  // namespace

ListenerEnd run_poll_loop(const PollOptions& options) { return Listener(options).run(); }

}  // namespace tandrel
