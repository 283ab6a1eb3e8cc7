// The transport of this machine: a message goes to the recipient's loopback
// endpoint when the registry names one that takes it, and otherwise into the
// recipient's spool (transport.h has the contract it keeps).
//
// The registry row is trusted only while its port is held by its own
// process (another program, or another listener, may have the port of a
// listener that died): otherwise the row is dropped and the message queued.
// A row whose address refuses connections is pruned when its process is
// gone. A frame counts as delivered only when the recipient ends the
// connection in order after reading it; a reset, or no end within
// wait_bounds().send_confirm, sends the message to the spool.
//
// Thread safety: as transport.h; it keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/layout/layout.h"
#include "common/wire/transport.h"

namespace tandrel {

class LoopbackTransport final : public MessageTransport {
 public:
  // Every address, as the listener id it is.
  std::optional<Resolution> resolve(const Home& home, std::string_view address) const override;
  SendReceipt deliver(const Home& home, const Route& route, const OutgoingMessage& message) const override;
};

// Delivers body from sender to the recipient of this home by the loopback
// transport: read by its listener, or queued in its perch spool. A message
// that no listener would take (refusal_of) is refused: neither sent nor
// queued. What every local sender uses.
SendReceipt send_to_agent(const Home& home, const std::string& recipient, std::string_view sender,
                          std::string_view body);

}  // namespace tandrel
