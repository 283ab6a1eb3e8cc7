/*
 * Queues writer callbacks under a mutex and runs them outside it, so a blocked console write never
 * holds up keep().
 */
#include "vesk/output/deferred_lines.h"

#include <utility>

#include "common/base/clock.h"

namespace tandrel {

void DeferredLines::keep(std::function<void()> write) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (kept_.size() < kMaxKept) {
      kept_.push_back(std::move(write));
    } else {
      ++dropped_;
    }
    first = !since_;
    if (first) since_ = clock().monotonic_now();
    any_ = true;
  }
  if (first && kept_first_) kept_first_();
}

std::optional<std::chrono::steady_clock::time_point> DeferredLines::kept_since() {
  if (!any_) return std::nullopt;
  std::lock_guard lock(mutex_);
  return since_;
}

void DeferredLines::write_kept() {
  // Cleared before the swap: a line kept in between is still taken now, and the flag it sets costs
  // only one empty pass later.
  if (!any_.exchange(false)) return;
  std::deque<std::function<void()>> lines;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    lines.swap(kept_);
    dropped = std::exchange(dropped_, 0);
    since_.reset();
  }
  for (const auto& write : lines) write();
  if (dropped > 0) left_out_(dropped);
}

}  // namespace tandrel
