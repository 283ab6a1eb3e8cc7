#include "vesk/listener/listener_input.h"

#include <algorithm>

#include "common/base/clock.h"

namespace tandrel {
namespace {

using std::chrono::milliseconds;

// No single wait lasts longer than this (what the OS waits take).
constexpr milliseconds kLongestWait{2'147'483'647};

// A clock that tests drive cannot arm an OS timer, and its time moves only
// when the test moves it: with one installed, a wait for a time looks at the
// clock again this often.
constexpr milliseconds kDrivenClockLook{20};

}  // namespace

bool Iteration::take_news(platform::WatchSet watches) {
  const bool any = (news_ & watches) != 0;
  news_ &= ~watches;
  return any;
}

void Iteration::next() {
  queue_just_drained = false;
  alarm_fired = false;
}

void WaitPlan::due_within(std::chrono::steady_clock::duration left) {
  left = std::max(left, std::chrono::steady_clock::duration::zero());
  within_ = within_ ? std::min(*within_, left) : left;
}

void WaitPlan::due_at(std::chrono::steady_clock::time_point when) {
  std::chrono::steady_clock::duration left = when - clock().monotonic_now();
  if (!clock().is_system_clock()) left = std::min<std::chrono::steady_clock::duration>(left, kDrivenClockLook);
  due_within(left);
}

void WaitPlan::due_at_wall(std::chrono::system_clock::time_point when) {
  if (clock().is_system_clock()) {
    deadline_ = deadline_ ? std::min(*deadline_, when) : when;
    return;
  }
  const auto left = std::chrono::ceil<milliseconds>(when - clock().system_now());
  due_within(std::clamp(left, milliseconds(0), kDrivenClockLook));
}

milliseconds WaitPlan::timeout() const {
  if (!within_) return kLongestWait;
  // Compared before it is converted: a due time centuries ahead does not
  // fit the arithmetic of milliseconds.
  if (*within_ >= kLongestWait) return kLongestWait;
  return std::chrono::ceil<milliseconds>(*within_);
}

std::optional<platform::WatchId> InputWatches::add(const platform::Result<platform::WatchId>& made) {
  if (!made) {
    failed_ = true;
    return std::nullopt;
  }
  ids_.push_back(*made);
  set_ |= platform::watch_bit(*made);
  return *made;
}

bool InputWatches::all_notify() const {
  return !failed_ && std::all_of(ids_.begin(), ids_.end(), [this](platform::WatchId id) { return waker_->notifies(id); });
}

bool InputWatches::look(Iteration& iteration) {
  const bool news = iteration.take_news(set_);
  return news || !all_notify();
}

void InputWatches::plan(WaitPlan& plan, bool wake) const {
  if (wake) plan.wake_on(set_);
  if (!all_notify()) plan.look_within_interval();
}

}  // namespace tandrel
