// The transport to the listeners of other machines (transport.h has the
// contract it keeps): an address with a machine ("web@devbox"), or a bare id
// known on one other machine only, goes into this home's outbox, for its
// bridge to carry (machines.h); its receipt is what the other machine's
// bridge has said of it by then. This machine's own name is this machine:
// "web@laptop", sent on laptop, goes to web by the loopback transport.
// Every other address it leaves to the next transport of the table.
//
// Thread safety: as transport.h; it keeps no state.
#pragma once

#include <chrono>

#include "common/wire/transport.h"

namespace tandrel::bridge {

// How long a sender waits for the other machine's word when it does not
// wait for the showing.
inline constexpr std::chrono::seconds kMachineReceiptWait{5};

class BridgeTransport final : public MessageTransport {
 public:
  std::optional<Resolution> resolve(const Home& home, std::string_view address) const override;
  SendReceipt deliver(const Home& home, const Route& route, const OutgoingMessage& message) const override;
};

}  // namespace tandrel::bridge
