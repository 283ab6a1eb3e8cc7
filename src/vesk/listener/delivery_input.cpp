// The spool and the session's idle marker as an input: the spool's deadline
// is checked before the wait and what waits in the spool is shown after it
// while the session is idle (delivery.h). The spool's flag is watched (a
// sender queued something), and while something waits, the idle marker too
// (the session became idle); the wait also ends at the spool's deadline and
// when the output pace allows a write again.
#include "common/base/file_meta.h"
#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

class DeliveryInput final : public ListenerInput {
 public:
  explicit DeliveryInput(ListenerParts& parts) : parts_(parts), watches_(*parts.waker) {
    flag_ = watches_.add(parts.waker->watch_file(parts.own_perch.has_messages));
    idle_marker_ = watches_.add(parts.waker->watch_file(parts.own_perch.idle_marker));
  }

  std::optional<Stop> before_wait(Iteration&) override {
    if (parts_.delivery.check_spool_deadline() == DeliveryOutcome::one_shot_end) return Stop{EndCause::one_shot};
    return std::nullopt;
  }

  void plan(WaitPlan& plan) override {
    watches_.plan(plan, false);
    if (flag_) plan.wake_on(platform::watch_bit(*flag_));
    const std::optional<std::chrono::steady_clock::time_point> deadline = parts_.delivery.spool_deadline();
    if (deadline) plan.due_at(*deadline);
    // The listener's own deliveries take the marker down and put it up
    // again: those changes end no wait while nothing else waits.
    if (!deadline && !metadata_readable(parts_.own_perch.has_messages)) return;
    if (idle_marker_) plan.wake_on(platform::watch_bit(*idle_marker_));
    if (const auto turn = parts_.delivery.next_write_allowed()) plan.due_at(*turn);
  }

  std::optional<Stop> after_wait(Iteration& iteration) override {
    (void)watches_.look(iteration);
    // The arrival step has just drained the queue while idle; unless an
    // alarm fired since, another drain would find nothing and only cost a
    // database open per message.
    if (iteration.queue_just_drained && !iteration.alarm_fired) return std::nullopt;
    if (parts_.delivery.idle_delivery() == DeliveryOutcome::one_shot_end) return Stop{EndCause::one_shot};
    return std::nullopt;
  }

 private:
  ListenerParts& parts_;
  InputWatches watches_;
  std::optional<platform::WatchId> flag_;
  std::optional<platform::WatchId> idle_marker_;
};

}  // namespace

std::unique_ptr<ListenerInput> make_delivery_input(ListenerParts& parts) {
  return std::make_unique<DeliveryInput>(parts);
}

}  // namespace tandrel
