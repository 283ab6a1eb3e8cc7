// The message endpoint as an input: what the intake's thread took in waits
// for this thread, which shows or queues it (delivery.h), and writes the
// console lines that the intake kept.
#include "common/base/clock.h"
#include "common/base/fatal.h"
#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

class EndpointInput final : public ListenerInput {
 public:
  explicit EndpointInput(ListenerParts& parts) : parts_(parts) {}

  // The intake's lines wait for an iteration that has messages to deliver,
  // and at the latest for the interval after the first of them: waking the
  // loop for each would cost a burst of refused connections an iteration
  // apiece, and the intake the time they take.
  void plan(WaitPlan& plan) override {
    if (const auto since = parts_.deferred_lines->kept_since()) plan.due_at(*since + parts_.interval);
  }

  std::optional<Stop> after_wait(Iteration& iteration) override {
    // Every message ready at the wake-up is shown (or queued) as one batch.
    // The intake wakes the wait as soon as a frame is complete.
    std::vector<Arrival> arrivals = parts_.endpoint.take_arrivals();
    const std::optional<std::string> fault = parts_.endpoint.intake_fault();
    const auto since = parts_.deferred_lines->kept_since();
    if (fault || !arrivals.empty() || (since && clock().monotonic_now() >= *since + parts_.interval)) {
      parts_.deferred_lines->write_kept();
    }
    if (fault) throw_fatal("The message intake stopped", *fault);
    if (arrivals.empty()) return std::nullopt;
    const DeliveryOutcome outcome = parts_.delivery.on_arrivals(std::move(arrivals));
    // Shown while idle: what was queued went out before them.
    iteration.queue_just_drained = parts_.delivery.arrivals_shown();
    if (outcome == DeliveryOutcome::one_shot_end) return Stop{EndCause::one_shot};
    return std::nullopt;
  }

 private:
  ListenerParts& parts_;
};

}  // namespace

std::unique_ptr<ListenerInput> make_endpoint_input(ListenerParts& parts) {
  return std::make_unique<EndpointInput>(parts);
}

}  // namespace tandrel
