#include "vesk/sending/transport_table.h"

#include <array>

#include "common/wire/loopback_transport.h"
#include "vesk/bridge/bridge_transport.h"

namespace tandrel {
namespace {

const bridge::BridgeTransport kBridge;
const LoopbackTransport kLoopback;

// Tried from the top: a transport that claims addresses of its own goes
// above the loopback one, which takes every address that is left.
const std::array kTransports{
    TransportEntry{"bridge", kBridge},
    TransportEntry{"loopback", kLoopback},
};

}  // namespace

std::span<const TransportEntry> message_transports() { return kTransports; }

std::string_view transport_for(const Home& home, std::string_view address) {
  for (const TransportEntry& entry : kTransports) {
    if (entry.transport.resolve(home, address)) return entry.name;
  }
  return {};
}

std::string recipient_address(const Home& home, std::string_view address) {
  for (const TransportEntry& entry : kTransports) {
    const std::optional<Resolution> resolved = entry.transport.resolve(home, address);
    if (!resolved) continue;
    if (!*resolved) break;
    const Route& route = **resolved;
    return route.machine.empty() ? route.recipient : route.recipient + "@" + route.machine;
  }
  return std::string(address);
}

SendReceipt send_through(const Home& home, std::string_view address, const OutgoingMessage& message) {
  if (auto refused = refusal_of(message.sender, message.body)) return *refused;
  for (const TransportEntry& entry : kTransports) {
    std::optional<Resolution> resolved = entry.transport.resolve(home, address);
    if (!resolved) continue;
    if (!*resolved) return std::move(resolved->error());
    return entry.transport.deliver(home, **resolved, message);
  }
  // Unreachable while the loopback transport is last; said plainly all the
  // same.
  return SendReceipt{SendReceipt::Status::refused, 0, 0,
                     platform::make_error(platform::Errc::not_found, "no transport carries messages to this address")};
}

}  // namespace tandrel
