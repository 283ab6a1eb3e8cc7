// The stop request (.stop in the id's top-level directory) as an input: one
// meant for this listener ends it (stop_request.h).
#include "common/base/env_text.h"
#include "common/records/stop_request.h"
#include "platform/process.h"
#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

// A handoff child stands in for the listener that started it, which waits
// for it: a stop request made for that one is meant for the child.
std::optional<StopTarget> handoff_parent() {
  if (!env_text("VESK_HANDOFF_CHILD")) return std::nullopt;
  const std::uint32_t parent = platform::parent_pid();
  if (parent == 0) return std::nullopt;
  return stop_target_of(parent);
}

class StopRequestInput final : public ListenerInput {
 public:
  explicit StopRequestInput(ListenerParts& parts)
      : request_(parts.perch.stop_request, stop_target_of(platform::current_pid()), handoff_parent()),
        watches_(*parts.waker) {
    watches_.add(parts.waker->watch_file(parts.perch.stop_request));
  }

  std::optional<Stop> before_wait(Iteration& iteration) override {
    if (watches_.look(iteration) && request_.requested()) return Stop{EndCause::stop_requested};
    return std::nullopt;
  }

  void plan(WaitPlan& plan) override { watches_.plan(plan); }

 private:
  StopRequestWatch request_;
  InputWatches watches_;
};

}  // namespace

std::unique_ptr<ListenerInput> make_stop_request_input(ListenerParts& parts) {
  return std::make_unique<StopRequestInput>(parts);
}

}  // namespace tandrel
