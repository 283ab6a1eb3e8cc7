// An interrupt (Ctrl-C, SIGTERM, a closing console) as an input: its
// action sets the stop flag and wakes the wait.
#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

class InterruptInput final : public ListenerInput {
 public:
  explicit InterruptInput(ListenerParts& parts) : parts_(parts) {}

  std::optional<Stop> before_wait(Iteration&) override {
    if (parts_.stop_flag->load()) return Stop{EndCause::interrupted};
    return std::nullopt;
  }

 private:
  ListenerParts& parts_;
};

}  // namespace

std::unique_ptr<ListenerInput> make_interrupt_input(ListenerParts& parts) {
  return std::make_unique<InterruptInput>(parts);
}

}  // namespace tandrel
