// How often a listener may write to its session when the assistant's client
// reads its output. The client makes one event of each read of a monitor's
// output and drops the events that come faster than it takes them (measured:
// about a dozen at once, then about one every two and a half seconds; it only
// says "suppressed N events — output rate exceeded"). A listener that wrote
// faster would lose messages it had marked shown. So its writes are counted
// against a smaller allowance of the same kind: while that is spent, messages
// wait in the spool and go out together, in one write, when it allows.
//
// The allowance is a burst of writes that refills at one write per period
// (a generic cell rate: a write is allowed when it would not come earlier
// than its turn less the burst).
//
// Thread safety: one object belongs to one thread.
#pragma once

#include <chrono>
#include <optional>

namespace tandrel {

class OutputPace {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // burst >= 1 writes at once, then one write per period.
  OutputPace(unsigned burst, std::chrono::milliseconds period);

  // Well inside the client's own allowance, so that a successor after a
  // handoff, which starts with a full allowance of its own, does not overrun
  // the client either.
  static OutputPace for_assistant_client();

  // Whether a write may happen now.
  bool allows(time_point now) const;
  // From when a write is allowed: nullopt when always since the last write
  // (none was made yet); a time already passed when it is allowed now.
  std::optional<time_point> next_allowed() const;
  // Counts a write made now.
  void spend(time_point now);

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::duration burst_span_;  // (burst - 1) periods
  std::optional<time_point> next_turn_;
};

}  // namespace tandrel
