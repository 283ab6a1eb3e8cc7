// One input of a running listener: something it waits on (files, a
// process, a time), what makes it due, and what it yields (nothing, or the
// end of the listener). The poll loop knows its inputs only through this
// interface and their table (listener_inputs.h):
//   - each iteration asks every input, in the table's order, to look before
//     the wait (before_wait), then what the wait must end for (plan), waits
//     once, and asks every input again, in the same order, to look after it
//     (after_wait);
//   - the wait ends at the earliest instant an input is due, at a change of
//     a watch an input wakes on, or when another thread wakes it (an
//     interrupt, a message); it ends after the interval only when some input
//     watches what no notification covers.
// An input that watches files looks at them only when a watch told of a
// change since its last look (every watch counts as changed at the first
// iteration), or at every iteration while a watch of it does not notify.
//
// Thread safety: inputs, the iteration and the plan belong to the poll
// loop's thread.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/loop_waker.h"
#include "vesk/listener/listener_end.h"

namespace tandrel {

// What one iteration knows, passed from input to input in the table's order.
class Iteration {
 public:
  // Whether a watch of these changed since it was last asked; forgets it.
  bool take_news(platform::WatchSet watches);
  // The watches a wait reported changed.
  void heard(platform::WatchSet changed) { news_ |= changed; }
  // Forgets the facts below, for the next iteration.
  void next();

  // The arrival step has just shown what was queued, with the session idle.
  bool queue_just_drained = false;
  // Alarms fired into the spool in this iteration.
  bool alarm_fired = false;

 private:
  platform::WatchSet news_ = platform::kEveryWatch;
};

// What the next wait must end for, gathered from every input.
class WaitPlan {
 public:
  explicit WaitPlan(std::chrono::milliseconds interval) : interval_(interval) {}

  // Due at this instant of the project clock's monotonic time.
  void due_at(std::chrono::steady_clock::time_point when);
  // Due at this instant of the wall clock; an OS timer that follows the
  // clock's changes ends the wait then, when the clock is the system's.
  void due_at_wall(std::chrono::system_clock::time_point when);
  // Due within this long.
  void due_within(std::chrono::steady_clock::duration left);
  // Something no notification covers needs a look within the interval.
  void look_within_interval() { due_within(interval_); }
  // A change of one of these watches ends the wait.
  void wake_on(platform::WatchSet watches) { wake_on_ |= watches; }

  std::optional<std::chrono::system_clock::time_point> deadline() const { return deadline_; }
  // The wait's time-out, in whole milliseconds (rounded up: a wait that ends
  // early only comes back), at most the longest one wait may take.
  std::chrono::milliseconds timeout() const;
  platform::WatchSet watches() const { return wake_on_; }

 private:
  const std::chrono::milliseconds interval_;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  std::optional<std::chrono::steady_clock::duration> within_;
  platform::WatchSet wake_on_ = 0;
};

class ListenerInput {
 public:
  virtual ~ListenerInput() = default;
  // The look before the wait; a Stop ends the listener.
  virtual std::optional<Stop> before_wait(Iteration&) { return std::nullopt; }
  // What the next wait must end for.
  virtual void plan(WaitPlan&) {}
  // The look after the wait; a Stop ends the listener.
  virtual std::optional<Stop> after_wait(Iteration&) { return std::nullopt; }
};

// The watches of one input, and whether there is news of them.
class InputWatches {
 public:
  explicit InputWatches(platform::LoopWaker& waker) : waker_(&waker) {}

  // A watch the input made, or failed to make: a failed one counts as one
  // that never notifies. Returns the watch when there is one.
  std::optional<platform::WatchId> add(const platform::Result<platform::WatchId>& made);

  // Whether the input should look now: a watch told of a change since its
  // last look, or one does not notify. Takes the news.
  bool look(Iteration& iteration);

  // Puts the watches into the plan: their changes end the wait (when
  // wake is true), and a watch that does not notify brings the wait back
  // within the interval.
  void plan(WaitPlan& plan, bool wake = true) const;

  // Every watch of the input.
  platform::WatchSet set() const { return set_; }

 private:
  bool all_notify() const;

  platform::LoopWaker* waker_;
  platform::WatchSet set_ = 0;
  std::vector<platform::WatchId> ids_;
  bool failed_ = false;
};

}  // namespace tandrel
