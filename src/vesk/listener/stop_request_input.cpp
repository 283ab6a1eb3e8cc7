// The stop request (.stop in the id's top-level directory) as an input: its
// coming ends the listener.
#include "common/layout/home.h"
#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

class StopRequestInput final : public ListenerInput {
 public:
  explicit StopRequestInput(ListenerParts& parts) : parts_(parts), watches_(*parts.waker) {
    watches_.add(parts.waker->watch_file(parts.perch.stop_request));
  }

  std::optional<Stop> before_wait(Iteration& iteration) override {
    if (watches_.look(iteration) && stop_requested(parts_.perch)) return Stop{EndCause::stop_requested};
    return std::nullopt;
  }

  void plan(WaitPlan& plan) override { watches_.plan(plan); }

 private:
  ListenerParts& parts_;
  InputWatches watches_;
};

}  // namespace

std::unique_ptr<ListenerInput> make_stop_request_input(ListenerParts& parts) {
  return std::make_unique<StopRequestInput>(parts);
}

}  // namespace tandrel
