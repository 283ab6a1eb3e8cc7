// The assistant's client that reads the listener's output, as an input:
// once it has ended nobody reads what the listener shows, and the listener
// ends as on a stop request. Its end is waited on where the system allows
// (a process descriptor, a process handle), and otherwise looked for at
// every interval.
#include "platform/process.h"
#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

class ClientInput final : public ListenerInput {
 public:
  ClientInput(ListenerParts& parts, std::uint32_t pid) : pid_(pid), watches_(*parts.waker) {
    watches_.add(parts.waker->watch_process(pid));
  }

  std::optional<Stop> before_wait(Iteration& iteration) override {
    if (watches_.look(iteration) && !platform::process_alive(pid_)) return Stop{EndCause::client_gone};
    return std::nullopt;
  }

  void plan(WaitPlan& plan) override { watches_.plan(plan); }

 private:
  const std::uint32_t pid_;
  InputWatches watches_;
};

}  // namespace

// None when no client is named.
std::unique_ptr<ListenerInput> make_client_input(ListenerParts& parts) {
  if (!parts.options.client_pid) return nullptr;
  return std::make_unique<ClientInput>(parts, *parts.options.client_pid);
}

}  // namespace tandrel
