#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

using MakeInput = std::unique_ptr<ListenerInput> (*)(ListenerParts&);

// The iteration's order: before the wait the pulse file, the dropped files,
// the lifetime, the spool's deadline, the three stop conditions, the client,
// the handoff check and the registry; after it the arrivals, the due alarms and the idle
// delivery.
constexpr MakeInput kInputs[] = {
    make_endpoint_input,
    make_alarm_input,
    make_file_drop_input,
    make_lifetime_input,
    make_delivery_input,
    make_interrupt_input,
    make_ready_file_input,
    make_stop_request_input,
    make_client_input,
    make_handoff_input,
    make_registry_input,
};

}  // namespace

InputList make_inputs(ListenerParts& parts) {
  InputList inputs;
  // An input with nothing to watch here (no client named, say) is none.
  for (const MakeInput make : kInputs) {
    if (auto input = make(parts)) inputs.push_back(std::move(input));
  }
  return inputs;
}

}  // namespace tandrel
