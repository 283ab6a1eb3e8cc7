#include "vesk/output/deferred_lines.h"

#include <utility>

namespace tandrel {

void DeferredLines::keep(std::function<void()> write) {
  std::lock_guard lock(mutex_);
  if (kept_.size() < kMaxKept) {
    kept_.push_back(std::move(write));
  } else {
    ++dropped_;
  }
  any_ = true;
}

void DeferredLines::write_kept() {
  if (!any_.exchange(false)) return;
  std::deque<std::function<void()>> lines;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    lines.swap(kept_);
    dropped = std::exchange(dropped_, 0);
  }
  for (const auto& write : lines) write();
  if (dropped > 0) left_out_(dropped);
}

}  // namespace tandrel
