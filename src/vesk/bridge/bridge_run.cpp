/*
 * Runs one home's bridge from taking its lock to removing its state file. One loop drains the
 * outbox, looks for shown messages and prunes, each at its own deadline, while two fetching
 * threads and a presence thread work beside it. The link's events and the interrupt do no work
 * themselves: they queue an event or set a flag, then wake the loop. prepared_ holds back
 * fetching, draining and presence until the link is prepared, and falls again at each connection.
 * stop_ ends the loop and the threads, which are joined before the link is released.
 */
#include "vesk/bridge/bridge_run.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "common/base/clock.h"
#include "common/store/sqlite_error.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/loop_waker.h"
#include "platform/process.h"
#include "vesk/bridge/arrival_keeper.h"
#include "vesk/bridge/arrivals.h"
#include "vesk/bridge/bridge_files.h"
#include "vesk/bridge/console.h"
#include "vesk/bridge/outbox_publisher.h"
#include "vesk/bridge/presence_keeper.h"
#include "vesk/bridge/receipt_intake.h"
#include "vesk/bridge/shown_watch.h"

namespace tandrel::bridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long a fetch waits for a message: the longest a fetching thread takes
// to see the bridge's end.
constexpr milliseconds kFetchWait{2000};
constexpr std::size_t kFetchBatch = 256;
// The pause after a held drain doubles from here up to kLongestRetry: 250, 500, 1000, 2000, then
// 4000 ms each time. A drain that is not held resets it.
constexpr milliseconds kFirstRetry{250};
constexpr milliseconds kLongestRetry{4000};
constexpr milliseconds kPrepareRetry{2000};
constexpr std::chrono::minutes kPruneInterval{10};
// A message that reached its end is forgotten a day later; one that never
// did once the stream cannot hold it any more.
constexpr std::chrono::hours kKeepEnded{24};

std::int64_t ms_of(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<milliseconds>(duration).count();
}

// The link's events, told on its own threads, wait here for the loop.
class EventQueue {
 public:
  explicit EventQueue(platform::LoopWaker& waker) : waker_(waker) {}
  void push(const LinkEvent& event) {
    {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    // Woken after the lock is released, so the loop does not wake only to wait for this mutex.
    waker_.wake();
  }
  std::deque<LinkEvent> take() {
    const std::lock_guard lock(mutex_);
    // Takes the whole queue in one step and in order; the events are then handled without the
    // lock, and one pushed meanwhile waits for the next round.
    return std::exchange(events_, {});
  }

 private:
  platform::LoopWaker& waker_;
  std::mutex mutex_;
  std::deque<LinkEvent> events_;
};

// A thread that fetches from one consumer while the link is prepared, until
// stopped.
template <class Take>
std::thread fetcher(Link& link, Consumer consumer, const std::atomic<bool>& prepared, const std::atomic<bool>& stop,
                    Take take) {
  // The link and both flags are captured by reference, so the thread must be joined before any of
  // them goes. The consumer and the callable are copies of its own.
  return std::thread([&link, consumer, &prepared, &stop, take]() mutable {
    while (!stop.load()) {
      if (!prepared.load()) {
        std::this_thread::sleep_for(milliseconds(100));
        continue;
      }
      auto fetched = link.fetch(consumer, kFetchBatch, kFetchWait);
      if (!fetched) {
        // A failed fetch may return at once; without this pause the thread would spin on the
        // error.
        std::this_thread::sleep_for(milliseconds(250));
        continue;
      }
      if (!fetched->empty()) take(std::move(*fetched));
    }
  });
}

class Bridge {
 public:
  Bridge(const BridgeRun& run, platform::FileLock lock, Outbox outbox, platform::LoopWaker waker,
         platform::LoopWaker presence_pause)
      : run_(run),
        host_(run.settings.host),
        files_(run.home.bridge()),
        lock_(std::move(lock)),
        outbox_(std::move(outbox)),
        waker_(std::move(waker)),
        presence_pause_(std::move(presence_pause)),
        events_(waker_) {}

  BridgeEnd run() {
    // Subscribed before the connection is made, so an interrupt during connect is remembered in
    // stop_ and the loop ends before its first round.
    interrupt_ = platform::subscribe_to_interrupt([this] {
      stop_.store(true);
      waker_.wake();
    });
    state_ = BridgeState{platform::current_pid(), host_, false, "", now_ms(), now_ms()};
    // Written before connecting, so that commands find a running, not yet connected bridge; a
    // refused connection must therefore remove it again.
    write_bridge_state(files_, state_);
    print_bridge_ready(host_, run_.settings.settings.servers);
    // Events may come before connect returns. They wait in events_ until the loop's first round.
    auto link = run_.connect(run_.settings, [this](const LinkEvent& event) { events_.push(event); });
    if (!link) {
      remove_bridge_state(files_);
      return BridgeEnd{BridgeEnd::Kind::refused, link.error()};
    }
    link_ = std::move(*link);
    loop();
    finish();
    return BridgeEnd{BridgeEnd::Kind::stopped, {}};
  }

 private:
  void loop() {
    // The receiver and receipts threads each get an outbox object of their own; outbox_ stays with
    // the loop, which publishes, watches and prunes through it.
    auto receiver_outbox = Outbox::open(files_.outbox);
    auto receipt_outbox = Outbox::open(files_.outbox);
    if (!receiver_outbox || !receipt_outbox) return;
    ArrivalKeeper keeper(run_.home, host_, *receiver_outbox, *link_);
    ShownWatch watch(run_.home, host_, outbox_, *link_);
    OutboxPublisher publisher(outbox_, *link_, host_, run_.home.history());
    PresenceKeeper presence(run_.home, host_, *link_, state_.since_ms);

    std::thread receiver = fetcher(*link_, Consumer::messages, prepared_, stop_,
                                   [&](std::vector<std::unique_ptr<Fetched>> fetched) {
                                     if (keeper.take(std::move(fetched)) > 0) {
                                       watch.read_again();
                                       // Set before the wake, so the woken loop finds it and looks
                                       // now instead of up to two seconds later.
                                       look_now_.store(true);
                                       waker_.wake();
                                     }
                                   });
    std::thread receipts = fetcher(*link_, Consumer::receipts, prepared_, stop_,
                                   [&](std::vector<std::unique_ptr<Fetched>> fetched) {
                                     take_receipts(*receipt_outbox, run_.home.history(), host_, std::move(fetched));
                                   });
    // Presence has a thread of its own: the bucket's requests take
    // milliseconds, which the outbox must not wait for.
    std::thread presence_thread([&] {
      platform::LoopWaker* pause = &presence_pause_;
      while (!stop_.load()) {
        const auto now = steady_clock::now();
        // Until the link is prepared, checks again every 200 ms. Afterwards step names the next
        // time, but the wait is cut to between 1 and 1000 ms: a time already past does not spin,
        // and one 5 s away still has step called about every second.
        auto next = now + milliseconds(200);
        if (prepared_.load()) next = presence.step(now);
        (void)pause->wait(std::nullopt, std::clamp(std::chrono::ceil<milliseconds>(next - steady_clock::now()),
                                                   milliseconds(1), milliseconds(1000)));
      }
    });
    (void)waker_.watch_file(files_.outbox_flag);

    // Every deadline starts as due, so the first round prunes at once, and drains and looks as
    // soon as the link is prepared.
    auto now = steady_clock::now();
    steady_clock::time_point drain_at = now;
    steady_clock::time_point watch_at = now;
    steady_clock::time_point prepare_at = now;
    steady_clock::time_point prune_at = now;
    milliseconds retry = kFirstRetry;
    std::optional<std::string> held;
    std::optional<std::string> prepare_fault;
    while (!stop_.load()) {
      for (const LinkEvent& event : events_.take()) on_event(event, presence);
      now = steady_clock::now();
      // Runs at the start and after each connection, since a connected event lowers prepared_. A
      // failure is tried again after 2 s and printed only when its text differs from the last one.
      if (!prepared_.load() && link_->connected() && now >= prepare_at) {
        if (auto prepared = link_->prepare(host_); prepared) {
          prepared_.store(true);
          prepare_fault.reset();
          drain_at = watch_at = now;
          presence_pause_.wake();
        } else {
          if (prepare_fault != prepared.error().context) print_bridge_fault(host_, prepared.error().context);
          prepare_fault = prepared.error().context;
          prepare_at = now + kPrepareRetry;
        }
      }
      // The flag comes down before the drain, so a message added while draining raises it anew for
      // the next round. It also cuts short a retry pause.
      if (take_outbox_flag_down(files_)) drain_at = std::min(drain_at, now);
      if (prepared_.load() && now >= drain_at) {
        const DrainResult drained = publisher.drain();
        if (drained.held) {
          // Printed once per reason: the same reason at the next retry stays silent, another one
          // is told.
          if (held != drained.held) print_outbox_held(host_, outbox_.count_waiting().value_or(0), *drained.held);
          held = drained.held;
          drain_at = now + retry;
          retry = std::min(retry * 2, kLongestRetry);
        } else {
          if (held) print_outbox_moving(host_);
          held.reset();
          retry = kFirstRetry;
          // Even with no flag raised, the outbox is drained again within about 4 s.
          drain_at = now + kLongestRetry;
        }
      }
      // Read and cleared in one step, so an arrival reported just after it still counts in the
      // next round.
      if (look_now_.exchange(false)) watch_at = now;
      if (prepared_.load() && now >= watch_at) {
        const ShownWatch::Step looked = watch.look();
        watch_at = now + (looked.young ? milliseconds(10) : looked.watched > 0 ? milliseconds(500) : milliseconds(2000));
      }
      if (now >= prune_at) {
        prune(now);
        prune_at = now + kPruneInterval;
      }
      steady_clock::time_point next = std::min({drain_at, watch_at, prune_at});
      if (!prepared_.load()) next = std::min(next, std::max(prepare_at, now + milliseconds(100)));
      const auto wait = std::chrono::ceil<milliseconds>(next - steady_clock::now());
      (void)waker_.wait(std::nullopt, std::clamp(wait, milliseconds(0), milliseconds(2000)));
    }
    stop_.store(true);
    // The interrupt wakes only the loop; without this the presence thread could sleep on for up to
    // a second. The fetching threads may need their whole fetch wait to end.
    presence_pause_.wake();
    // All three threads use locals of this function by reference, so they must end before it
    // returns.
    receiver.join();
    receipts.join();
    presence_thread.join();
    // Only after the join, so that no later step of the presence thread can follow the leaving.
    if (link_->connected() && prepared_.load()) presence.leave();
  }

  // Runs on the loop's thread, not the link's, which is why told_faults_ and state_ need no lock.
  void on_event(const LinkEvent& event, PresenceKeeper& presence) {
    switch (event.kind) {
      case LinkEvent::Kind::connected:
        told_faults_.clear();
        print_bridge_connected(host_, event.server);
        set_connected(true, event.server);
        // The server may have lost what it held (a restart without its
        // files): make sure again, and put this machine's part again.
        prepared_.store(false);
        presence.put_again();
        break;
      case LinkEvent::Kind::disconnected:
        print_bridge_disconnected(host_, event.server, event.detail);
        set_connected(false, event.server);
        break;
      case LinkEvent::Kind::fault:
        // The client tells a fault at every try (a refused sign-in at every
        // reconnection, a refused subject at every publication): once each,
        // until the connection changes.
        if (told_faults_.insert(event.detail).second) print_bridge_fault(host_, event.detail);
        break;
      case LinkEvent::Kind::closed:
        // While stopping, the STOP line tells the end instead.
        if (!stop_.load()) print_bridge_closed(host_);
        set_connected(false, event.server);
        break;
    }
  }

  void set_connected(bool connected, const std::string& server) {
    state_.connected = connected;
    // An event without a server name keeps the last known one.
    if (!server.empty()) state_.server = server;
    state_.changed_ms = now_ms();
    write_bridge_state(files_, state_);
  }

  void prune(steady_clock::time_point) {
    // Both cutoffs are wall-clock milliseconds: ended messages go after 24 h (86,400,000 ms), the
    // others after the stream's maximum age plus that day.
    const std::int64_t now = now_ms();
    (void)outbox_.prune(now - ms_of(kKeepEnded), now - ms_of(kStreamMaxAge) - ms_of(kKeepEnded));
  }

  // The state file is removed while lock_ is still held, so it cannot be the file of a bridge
  // started next.
  void finish() {
    link_.reset();
    remove_bridge_state(files_);
    print_bridge_stop(host_);
  }

  // A reference: the caller's BridgeRun must outlive this object.
  const BridgeRun& run_;
  std::string host_;
  BridgeFiles files_;
  platform::FileLock lock_;
  Outbox outbox_;
  platform::LoopWaker waker_;
  platform::LoopWaker presence_pause_;  // the presence thread's wait
  // Holds a reference to waker_, so it is declared after it; link_ comes later still, because its
  // event handler pushes here.
  EventQueue events_;
  std::unique_ptr<Link> link_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> prepared_{false};
  std::atomic<bool> look_now_{false};  // arrivals were kept: watch them at once
  std::set<std::string> told_faults_;  // since the last connection
  BridgeState state_;
  // Last: it is released first, so that its action never meets a member
  // that is gone.
  platform::InterruptSubscription interrupt_;
};

}  // namespace

// The order matters: the lock file lies in the directory, and nothing of the home's bridge is
// opened or written before the lock is held.
BridgeEnd run_bridge(const BridgeRun& run) {
  const BridgeFiles files = run.home.bridge();
  if (auto made = platform::create_directories(files.dir, true); !made) {
    return BridgeEnd{BridgeEnd::Kind::refused, "the bridge's directory cannot be made: " + made.error().message()};
  }
  auto lock = platform::FileLock::acquire_within(files.lock, milliseconds(0));
  if (!lock) {
    // The holder may not have written its state yet, or may have just removed it; then the message
    // names the lock file instead of a pid.
    const auto other = running_bridge(files);
    return BridgeEnd{BridgeEnd::Kind::another_bridge,
                     other ? "another bridge runs for this home (pid " + std::to_string(other->pid) + ")"
                           : "another bridge holds " + files.lock.string()};
  }
  auto outbox = Outbox::open(files.outbox);
  if (!outbox) {
    return BridgeEnd{BridgeEnd::Kind::refused, "the outbox cannot be opened: " + sqlite::error_text(outbox.error())};
  }
  auto waker = platform::LoopWaker::create();
  auto presence_pause = platform::LoopWaker::create();
  if (!waker || !presence_pause) return BridgeEnd{BridgeEnd::Kind::refused, "the bridge's wait cannot be set up"};
  Bridge bridge(run, std::move(*lock), std::move(*outbox), std::move(*waker), std::move(*presence_pause));
  return bridge.run();
}

}  // namespace tandrel::bridge
