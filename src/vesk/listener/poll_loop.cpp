#include "vesk/listener/poll_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <initializer_list>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>

#include "common/base/clock.h"
#include "common/base/fatal.h"
#include "common/base/file_meta.h"
#include "common/base/output.h"
#include "common/base/time_text.h"
#include "common/base/trace.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/records/cached_install_lookup.h"
#include "common/records/listener_record.h"
#include "common/records/plugin_lookup.h"
#include "common/records/probes.h"
#include "common/records/process_checks.h"
#include "common/records/project_history.h"
#include "common/records/startup_record.h"
#include "common/wire/endpoint.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/loop_waker.h"
#include "platform/process.h"
#include "vesk/alarms/alarm_firing.h"
#include "vesk/output/console_lines.h"
#include "vesk/output/deferred_lines.h"
#include "vesk/listener/delivery.h"
#include "vesk/listener/exit_status.h"
#include "vesk/listener/file_drop_watch.h"
#include "vesk/listener/forwarder.h"
#include "vesk/listener/handoff.h"
#include "vesk/alarms/pulse_cache.h"
#include "vesk/alarms/pulse_file.h"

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

// Why a running listener ends, each with its own steps (kFinishPlans).
enum class EndCause {
  interrupted,     // the stop flag was set (Ctrl-C, a closing console)
  ready_gone,      // somebody deleted the perch's ready file
  stop_requested,  // a stop request file appeared
  client_gone,     // the assistant's client that reads the output has ended
  signoff,         // a fresh signoff file was dropped
  lifetime,        // max_wait_secs passed
  one_shot,        // a one-shot listener showed its first batch
  handoff,         // the installed executable is another file
};

struct Stop {
  explicit Stop(EndCause why, std::filesystem::path target = {}) : cause(why), handoff_target(std::move(target)) {}
  EndCause cause;
  std::filesystem::path handoff_target;  // for EndCause::handoff
};

// The steps of an end, run in the order listed.
enum class FinishStep {
  take_timestamp,       // local time for the PULSE_TRIGGER line, read first
  remove_stop_request,  // the .stop file
  remove_ready,         // the perch's ready file: the next start prepares the perch afresh
  clear_idle_ready,     // the own perch's .idle-ready marker
  print_stop,           // "STOP:{} (signoff dropped)"
  unregister,           // the endpoint's registry row
  retire,               // the registry row, and the record marked busy
  clean_perch,          // ready, poison, .idle-ready, .has-messages, inbox/*.msg
  print_terminated,     // "TERMINATED:{}"
  print_pulse_trigger,  // "PULSE_TRIGGER ({})" on standard output
  hand_off,             // run the installed executable; its status is the end's
};

struct FinishPlan {
  EndCause cause;
  std::initializer_list<FinishStep> steps;
  std::optional<int> status;  // nullopt: the listener returns (one-shot)
};

// Every end of a running listener and what it does, in order. The ready file
// stays after a lifetime or one-shot end, so a later start of the id uses the
// perch unchanged.
const FinishPlan& finish_plan(EndCause cause) {
  using enum FinishStep;
  static constexpr FinishPlan kPlans[] = {
      {EndCause::interrupted, {remove_ready, unregister, print_terminated}, kExitOk},
      {EndCause::ready_gone, {unregister, print_terminated}, kExitOk},
      {EndCause::stop_requested, {remove_stop_request, remove_ready, unregister, print_terminated}, kExitOk},
      {EndCause::client_gone, {remove_ready, unregister, print_terminated}, kExitOk},
      {EndCause::signoff, {print_stop, remove_ready, unregister, clean_perch}, kExitOk},
      {EndCause::lifetime, {take_timestamp, clear_idle_ready, retire, print_pulse_trigger}, kExitOk},
      {EndCause::one_shot, {retire}, std::nullopt},
      {EndCause::handoff, {hand_off}, std::nullopt},  // the status is the handoff's
  };
  return *std::find_if(std::begin(kPlans), std::end(kPlans), [cause](const FinishPlan& plan) { return plan.cause == cause; });
}

// A running listener: start() builds every part, in the order the parts are
// declared, or ends during start-up. Later parts may hold the address of
// earlier ones (the waker, the deferred lines and the forwarder, kept on the
// heap so that the listener can move), and are destroyed before them.
struct Listener {
  const PollOptions options;
  const std::chrono::milliseconds interval;
  // Resolved once, at the start: the listener's files stay where they were
  // made for its whole life.
  const Home home;
  // The start-up files (record, ready, status, inbox) are in the perch of the
  // parent the caller named; the spool and the idle marker in the perch that
  // the id implies, where every later lookup of the id finds them.
  const Perch perch;
  const Perch own_perch;
  const std::string session_id;
  std::unique_ptr<platform::LoopWaker> waker;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  platform::InterruptSubscription interrupt;
  MessageDelivery delivery;
  std::unique_ptr<DeferredLines> deferred_lines;
  LocalEndpoint endpoint;
  const std::optional<steady_clock::time_point> lifetime_deadline;  // none: no limit
  const std::filesystem::path pulse_path;
  PulseCache pulse_cache;
  std::set<std::filesystem::path> announced_asides;
  CachedInstallLookup install_lookup;
  // Its destructor sends what is still queued, so that an end never drops a
  // forward.
  std::unique_ptr<Forwarder> forwarder;
  std::optional<FileDropWatch> file_drop_watch;  // none when the start directory is unknown

  // Start-up, in order: the end met during it, or the running listener.
  static std::expected<Listener, ListenerEnd> start(const PollOptions& options) {
    const std::chrono::milliseconds interval(
        std::min<std::uint64_t>(options.interval_ms, static_cast<std::uint64_t>(kLongestInterval.count())));
    Home home = home_with_veskery();
    Perch perch = home.perch(options.vesk_id, options.parent_id);
    Perch own_perch = home.perch(options.vesk_id);
    const std::uint32_t own_pid = platform::current_pid();

    const bool nested_psyche = options.parent_id.has_value() && options.psyche;
    if (const auto other = check_duplicate_listener(perch.dir, own_pid, options.takeover, nested_psyche)) {
      print_duplicate(options.vesk_id, *other);
      return std::unexpected(ListenerEnd{kExitFailure});
    }

    if (!metadata_readable(perch.ready) || options.takeover) {
      prepare_perch(perch);
      print_ready(options.vesk_id);
    }

    // Chosen once: a handoff child records the same one.
    std::string session_id = choose_session_id(options.session_id);
    write_startup_record(
        StartupRecordRequest{
            .vesk_id = options.vesk_id,
            .mode = options.mode,
            .own_pid = own_pid,
            .session_id = session_id,
            .live = options.live,
            .psyche = options.psyche,
            .has_parent_id = options.parent_id.has_value(),
            .info_path = perch.record,
        },
        find_host_session_pid);

    std::error_code cwd_error;
    const std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
    update_project_history(info_file_of(home.listener_dir(options.vesk_id)), project_names(),
                           git_branch(cwd_error ? std::filesystem::path() : cwd));

    // Created before the interrupt's subscription, whose action wakes it,
    // and before the endpoint, whose intake wakes it from its own thread.
    auto created_waker = platform::LoopWaker::create();
    if (!created_waker) throw_fatal("Failed to set up the listener's wait", created_waker.error().message());
    auto waker = std::make_unique<platform::LoopWaker>(std::move(*created_waker));

    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    // Held until the listener ends; after that an interrupt ends the process.
    // The wait is cut short, so that the end comes within the few seconds a
    // closing console allows, whatever the interval.
    platform::InterruptSubscription interrupt =
        platform::subscribe_to_interrupt([flag = stop_flag, loop = waker.get()] {
          flag->store(true);
          loop->wake();
        });

    (void)platform::write_file(perch.status,
                               fmt::format("STATUS:{} pid={} mode={}", options.vesk_id, own_pid, options.mode));

    // The assistant's client drops output that comes faster than it takes it.
    MessageDelivery delivery(options.vesk_id, own_perch, perch.record, options.psyche, options.one_shot,
                             options.client_pid ? std::optional(OutputPace::for_assistant_client()) : std::nullopt);
    if (delivery.startup_drain()) return std::unexpected(ListenerEnd{kExitOk});

    // The intake's thread never writes: what it has to say waits here for
    // this thread, so that a console nobody reads cannot hold it up. The
    // lines wait for the next iteration (at most the interval): waking the
    // loop for each would cost a burst of refused connections an iteration
    // apiece, and the intake the time they take.
    auto deferred_lines = std::make_unique<DeferredLines>(
        [id = options.vesk_id](std::size_t count) { print_lines_left_out(id, count); });
    auto endpoint = LocalEndpoint::bind(home, options.vesk_id, interval, intake_hooks(options.vesk_id, *waker, *deferred_lines));
    if (!endpoint) {
      print_bind_failed(endpoint.error());
      return std::unexpected(ListenerEnd{kExitFailure});
    }

    set_idle_ready(own_perch);

    std::optional<steady_clock::time_point> lifetime_deadline;
    if (options.max_wait_secs && *options.max_wait_secs <= kLongestLifetimeSecs) {
      lifetime_deadline = clock().monotonic_now() + std::chrono::seconds(*options.max_wait_secs);
    }

    ensure_pulses_dir(home);
    std::filesystem::path pulse_path = home.pulse_file(options.vesk_id);
    // Without the watch a new alarm is still seen by its modification time,
    // only later: at the end of the current wait.
    (void)waker->watch_file(pulse_path);
    PulseCache pulse_cache = startup_scan(options.vesk_id, pulse_path, own_perch.dir);
    std::set<std::filesystem::path> announced_asides;
    announce_pulse_asides(options.vesk_id, pulse_path, announced_asides);

    std::unique_ptr<Forwarder> forwarder;
    std::optional<FileDropWatch> file_drop_watch;
    std::error_code start_dir_error;
    std::filesystem::path start_dir = std::filesystem::current_path(start_dir_error);
    if (!start_dir_error) {
      // The forward to the companion runs on its own thread: a slow companion
      // must not hold up the loop.
      forwarder = std::make_unique<Forwarder>(home, options.vesk_id);
      file_drop_watch.emplace(options.vesk_id, std::move(start_dir), clock().system_now(),
                              [to = forwarder.get()](std::string recipient, std::string sender, std::string record) {
                                to->forward(std::move(recipient), std::move(sender), std::move(record));
                              });
    }
    return Listener{
        .options = options,
        .interval = interval,
        .home = std::move(home),
        .perch = std::move(perch),
        .own_perch = std::move(own_perch),
        .session_id = std::move(session_id),
        .waker = std::move(waker),
        .stop_flag = std::move(stop_flag),
        .interrupt = std::move(interrupt),
        .delivery = std::move(delivery),
        .deferred_lines = std::move(deferred_lines),
        .endpoint = std::move(*endpoint),
        .lifetime_deadline = lifetime_deadline,
        .pulse_path = std::move(pulse_path),
        .pulse_cache = std::move(pulse_cache),
        .announced_asides = std::move(announced_asides),
        .install_lookup = {},
        .forwarder = std::move(forwarder),
        .file_drop_watch = std::move(file_drop_watch),
    };
  }

  ListenerEnd run() {
    for (;;) {
      if (auto stop = iterate()) return finish(*stop);
    }
  }

  // The intake's hooks: a message ready wakes the loop; refusals and limits
  // wait in the deferred lines for the loop's thread.
  static IntakeHooks intake_hooks(const std::string& vesk_id, platform::LoopWaker& waker, DeferredLines& lines) {
    IntakeHooks hooks;
    hooks.on_message_ready = [loop = &waker] { loop->wake(); };
    hooks.on_refused = [id = vesk_id, lines = &lines](const Refusal& refusal) {
      lines->keep([id, refusal] {
        print_message_refused(id, refusal.sender ? std::optional<std::string_view>(*refusal.sender) : std::nullopt,
                              refusal.reason);
      });
    };
    hooks.on_limit = [id = vesk_id, lines = &lines](const LimitNotice& notice) {
      lines->keep([id, notice] {
        if (notice.reached) {
          print_intake_limit(id, notice.what);
        } else {
          print_intake_room(id, notice.reset);
        }
      });
    };
    return hooks;
  }

  // One iteration, in order. Returns why the listener stops, when it does.
  std::optional<Stop> iterate() {
    if (refresh_pulse_cache(pulse_cache, pulse_path)) {
      announce_pulse_asides(options.vesk_id, pulse_path, announced_asides);
    }

    if (file_drop_watch && file_drop_watch->check() == FileDropWatch::Outcome::signoff) return Stop{EndCause::signoff};

    if (lifetime_deadline && clock().monotonic_now() >= *lifetime_deadline) return Stop{EndCause::lifetime};

    if (delivery.check_spool_deadline() == DeliveryOutcome::one_shot_end) return Stop{EndCause::one_shot};

    if (stop_flag->load()) return Stop{EndCause::interrupted};
    if (!metadata_readable(perch.ready)) return Stop{EndCause::ready_gone};
    if (stop_requested(perch)) return Stop{EndCause::stop_requested};
    if (options.client_pid && !platform::process_alive(*options.client_pid)) return Stop{EndCause::client_gone};

    if (auto target = install_lookup.installed_vesk_exe_if_other()) return Stop{EndCause::handoff, std::move(*target)};

    // Every message ready at the wake-up is shown (or queued) as one batch.
    // The intake wakes the wait as soon as a frame is complete.
    const WaitPlan plan = wait_plan();
    (void)waker->wait(plan.deadline, plan.timeout);
    deferred_lines->write_kept();
    if (auto fault = endpoint.intake_fault()) throw_fatal("The message intake stopped", *fault);
    bool queue_just_drained = false;
    if (std::vector<Arrival> arrivals = endpoint.take_arrivals(); !arrivals.empty()) {
      queue_just_drained = idle_ready_exists(own_perch);
      if (delivery.on_arrivals(std::move(arrivals)) == DeliveryOutcome::one_shot_end) return Stop{EndCause::one_shot};
    }

    if (trace_enabled()) {
      write_err(fmt::format("[POLL-DEBUG] calling drain_due_into_cache with {} entries\n", pulse_cache.alarms.size()));
    }
    const std::size_t alarms_before = pulse_cache.alarms.size();
    drain_due_into_cache(pulse_cache, options.vesk_id, pulse_path, own_perch.dir);

    // The arrival step has just drained the queue while idle; unless an alarm
    // fired since, another drain would find nothing and only cost a database
    // open per message.
    if (queue_just_drained && pulse_cache.alarms.size() == alarms_before) return std::nullopt;
    if (delivery.idle_delivery() == DeliveryOutcome::one_shot_end) return Stop{EndCause::one_shot};
    return std::nullopt;
  }

  // Runs the steps of the end's plan, in order.
  ListenerEnd finish(const Stop& stop) {
    const FinishPlan& plan = finish_plan(stop.cause);
    ListenerEnd end{plan.status};
    std::string timestamp;
    for (const FinishStep step : plan.steps) {
      switch (step) {
        case FinishStep::take_timestamp:
          timestamp = local_timestamp();
          break;
        case FinishStep::remove_stop_request:
          remove_stop_request(perch);
          break;
        case FinishStep::remove_ready:
          remove_file_quietly(perch.ready);
          break;
        case FinishStep::clear_idle_ready:
          clear_idle_ready(own_perch);
          break;
        case FinishStep::print_stop:
          print_stop(options.vesk_id);
          break;
        case FinishStep::unregister:
          endpoint.unregister();
          break;
        case FinishStep::retire:
          endpoint.retire();
          break;
        case FinishStep::clean_perch:
          clean_perch(perch);
          break;
        case FinishStep::print_terminated:
          print_terminated(options.vesk_id);
          break;
        case FinishStep::print_pulse_trigger:
          print_pulse_trigger(timestamp);
          break;
        case FinishStep::hand_off:
          end.exit_status = run_handoff(HandoffRequest{
                                            .vesk_id = options.vesk_id,
                                            .ready_path = perch.ready,
                                            .live = options.live,
                                            .psyche = options.psyche,
                                            .session_id = session_id,
                                            .mode = options.mode,
                                            .client_pid = options.client_pid,
                                        },
                                        endpoint, stop.handoff_target);
          break;
      }
    }
    return end;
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
                                    now + interval, endpoint.poll_wait_ms().value_or(kDefaultSocketWaitCapMs)))};
    const std::optional<std::chrono::milliseconds> pause = firing_pause_left(pulse_cache);
    if (pause) plan.timeout = std::min(plan.timeout, *pause);
    // Read only when there are alarms: an idle wait reads no wall clock.
    const std::int64_t now_epoch = pulse_cache.alarms.empty() ? 0 : now_secs();
    std::optional<std::int64_t> earliest;
    for (const Alarm& alarm : pulse_cache.alarms) {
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
      const std::optional<std::int64_t> next_epoch = next_due_epoch(pulse_cache.alarms);
      write_err(fmt::format("[POLL-DEBUG] deadline: next_epoch={}, now={}\n",
                            next_epoch ? fmt::format("Some({})", *next_epoch) : std::string("None"),
                            clock().monotonic_now().time_since_epoch().count()));
    }
    return plan;
  }

  // Unreadable alarm text set aside beside the pulse file is read by nobody:
  // each such file is named once on the console (and in vesk status). The
  // directory is listed only when the pulse file changed.
  static void announce_pulse_asides(const std::string& vesk_id, const std::filesystem::path& pulse_path,
                                    std::set<std::filesystem::path>& announced) {
    for (const std::filesystem::path& aside : pulse_asides(pulse_path)) {
      if (announced.insert(aside).second) print_pulse_aside(vesk_id, aside);
    }
  }
};

}  // namespace

ListenerEnd run_poll_loop(const PollOptions& options) {
  auto listener = Listener::start(options);
  if (!listener) return listener.error();
  return listener->run();
}

}  // namespace tandrel
