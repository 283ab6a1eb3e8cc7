/*
 * Keeps a set of actions and runs them all, in order of registration, on the first delivery that
 * finds any. That delivery is the only one: later calls to deliver() return false, even for
 * actions added since. One mutex guards the map, while two atomics let would_deliver() answer
 * without it.
 */
#include "platform/interrupt.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "platform/interrupt_dispatch.h"

namespace tandrel::platform {
namespace interrupt_dispatch {
namespace {

std::mutex actions_mutex;
std::condition_variable actions_changed;
std::map<std::uint64_t, std::function<void()>> actions;
std::uint64_t last_id = 0;

// Mirrors of the state above that a signal handler may read.
std::atomic<std::size_t> subscriber_count{0};
std::atomic<bool> delivered_once{false};
static_assert(std::atomic<std::size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

}  // namespace

std::uint64_t add(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(actions_mutex);
  // Ids start at 1, which leaves 0 to mean no subscription in release().
  const std::uint64_t id = ++last_id;
  actions.emplace(id, std::move(action));
  subscriber_count.store(actions.size());
  return id;
}

void remove(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(actions_mutex);
  actions.erase(id);
  subscriber_count.store(actions.size());
  actions_changed.notify_all();
}

// Takes no lock, because a signal handler may have interrupted the very thread that holds it.
bool would_deliver() noexcept { return subscriber_count.load() > 0 && !delivered_once.load(); }

bool deliver() {
  std::lock_guard<std::mutex> lock(actions_mutex);
  if (actions.empty() || delivered_once.load()) return false;
  // Set before the actions run, so one that throws still uses up the delivery. An action must not
  // call add() or remove(): the mutex is not recursive.
  delivered_once.store(true);
  // Actions run under the lock, so a subscription that has been released
  // never sees its action run afterwards.
  for (const auto& [id, action] : actions) action();
  return true;
}

bool wait_until_unsubscribed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(actions_mutex);
  // True at once when nothing is subscribed, false if actions remain at the deadline.
  return actions_changed.wait_until(lock, deadline, [] { return actions.empty(); });
}

}  // namespace interrupt_dispatch

InterruptSubscription::~InterruptSubscription() { release(); }

void InterruptSubscription::release() {
  if (id_ != 0) interrupt_dispatch::remove(id_);
  id_ = 0;
}

}  // namespace tandrel::platform
