#include "vesk/listener/poll_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>

#include "common/base/clock.h"
#include "common/base/fatal.h"
#include "common/base/file_meta.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "common/records/probes.h"
#include "common/records/process_checks.h"
#include "common/records/project_history.h"
#include "common/records/startup_record.h"
#include "common/wire/endpoint.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/loop_waker.h"
#include "platform/process.h"
#include "vesk/listener/delivery.h"
#include "vesk/listener/exit_status.h"
#include "vesk/listener/history_recorder.h"
#include "vesk/listener/listener_end.h"
#include "vesk/listener/listener_input.h"
#include "vesk/listener/listener_inputs.h"
#include "vesk/listener/listener_parts.h"
#include "vesk/output/console_lines.h"
#include "vesk/output/deferred_lines.h"
#include "vesk/output/version.h"

namespace tandrel {
namespace {

// A single wait never lasts longer than this, so a longer interval behaves
// as this one; bounding it keeps the time arithmetic from wrapping.
constexpr std::chrono::milliseconds kLongestInterval{std::numeric_limits<std::uint32_t>::max()};

// The intake's hooks: a message ready wakes the loop; refusals and limits
// wait in the deferred lines for the loop's thread.
IntakeHooks intake_hooks(const std::string& vesk_id, platform::LoopWaker& waker, DeferredLines& lines) {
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

// A running listener: its parts, built by start-up in order, and its inputs,
// made after them (and destroyed before them).
struct Listener {
  ListenerParts parts;
  InputList inputs;
  Iteration iteration;

  // Start-up, in order: the end met during it, or the parts of a running
  // listener (its inputs are made by run_poll_loop, once the parts have
  // their place).
  static std::expected<ListenerParts, ListenerEnd> start(const PollOptions& options) {
    const auto start_time = clock().system_now();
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

    // Opened at the first use, by the start-up drain.
    auto own_spool = std::make_unique<KeptSpool>(own_perch.dir);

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
        // The client that reads our output, when we were told it, is the
        // session's process: no walk up the process tree can be surer.
        options.client_pid ? HostSessionPidSource([pid = *options.client_pid] { return std::optional(pid); })
                           : HostSessionPidSource(find_host_session_pid));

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
    // closing console allows.
    platform::InterruptSubscription interrupt =
        platform::subscribe_to_interrupt([flag = stop_flag, loop = waker.get()] {
          flag->store(true);
          loop->wake();
        });

    (void)platform::write_file(perch.status,
                               fmt::format("STATUS:{} pid={} mode={}", options.vesk_id, own_pid, options.mode));
    // What `vesk status` shows as the listener's version.
    (void)platform::write_file(perch.version, std::string(kVeskVersion) + "\n");

    // What the session is shown goes into the home's history, written and
    // pruned on a thread of its own.
    auto history = std::make_unique<HistoryRecorder>(home, options.vesk_id);
    // The assistant's client drops output that comes faster than it takes it.
    MessageDelivery delivery(options.vesk_id, own_perch, perch.record, options.psyche, options.one_shot,
                             options.client_pid ? std::optional(OutputPace::for_assistant_client()) : std::nullopt,
                             [to = history.get()](std::vector<HistoryMessage> shown) { to->shown(std::move(shown)); });
    if (delivery.startup_drain()) return std::unexpected(ListenerEnd{kExitOk});

    // The intake's thread never writes: what it has to say waits here for
    // this thread, so that a console nobody reads cannot hold it up. The
    // first line after a write wakes the loop once, to plan when it is
    // written (endpoint_input.cpp).
    auto deferred_lines = std::make_unique<DeferredLines>(
        [id = options.vesk_id](std::size_t count) { print_lines_left_out(id, count); },
        [loop = waker.get()] { loop->wake(); });
    auto endpoint = LocalEndpoint::bind(home, options.vesk_id, interval, intake_hooks(options.vesk_id, *waker, *deferred_lines));
    if (!endpoint) {
      print_bind_failed(endpoint.error());
      return std::unexpected(ListenerEnd{kExitFailure});
    }
    if (const auto& aside = endpoint->registry_aside()) {
      print_registry_aside(options.vesk_id, aside->registry, aside->aside, aside->why);
    }

    set_idle_ready(own_perch);

    return ListenerParts{
        .options = options,
        .start_time = start_time,
        .interval = interval,
        .home = std::move(home),
        .perch = std::move(perch),
        .own_perch = std::move(own_perch),
        .own_spool = std::move(own_spool),
        .session_id = std::move(session_id),
        .waker = std::move(waker),
        .stop_flag = std::move(stop_flag),
        .interrupt = std::move(interrupt),
        .history = std::move(history),
        .delivery = std::move(delivery),
        .deferred_lines = std::move(deferred_lines),
        .endpoint = std::move(*endpoint),
        .started = clock().monotonic_now(),
    };
  }

  ListenerEnd run() {
    for (;;) {
      if (auto stop = iterate()) return finish(parts, *stop);
    }
  }

  // One iteration: every input looks before the wait, in the table's order;
  // one wait, for what they plan; every input looks after it.
  std::optional<Stop> iterate() {
    for (const auto& input : inputs) {
      if (auto stop = input->before_wait(iteration)) return stop;
    }
    WaitPlan plan(parts.interval);
    for (const auto& input : inputs) input->plan(plan);
    const platform::WakeReasons reasons = parts.waker->wait(plan.deadline(), plan.timeout(), plan.watches());
    iteration.heard(reasons.changed);
    for (const auto& input : inputs) {
      if (auto stop = input->after_wait(iteration)) return stop;
    }
    iteration.next();
    return std::nullopt;
  }
};

}  // namespace

ListenerEnd run_poll_loop(const PollOptions& options) {
  auto parts = Listener::start(options);
  if (!parts) return parts.error();
  // The inputs hold the parts' address: the parts are in their place first.
  auto listener = std::make_unique<Listener>(Listener{std::move(*parts), {}, {}});
  listener->inputs = make_inputs(listener->parts);
  return listener->run();
}

}  // namespace tandrel
