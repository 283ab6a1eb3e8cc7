/*
 * Turns an address into a route, and a message for another machine into an outbox entry whose
 * delivery state becomes the sender's receipt. resolve marks this machine's own name by an empty
 * machine in the route, and deliver relies on that mark to choose the loopback transport.
 * Everything else goes through send_to_machine, which waits a limited time for word of the
 * message.
 */
#include "vesk/bridge/bridge_transport.h"

#include "common/wire/loopback_transport.h"
#include "vesk/bridge/machines.h"

namespace tandrel::bridge {
namespace {

// For a message that is shown or still held somewhere; held_because stays empty unless there is a
// delay to explain.
SendReceipt carried(SendReceipt::Status status, const Route& route, std::string held_because = {}) {
  SendReceipt receipt(status);
  receipt.route = route;
  receipt.held_because = std::move(held_because);
  return receipt;
}

SendReceipt failed(const Route& route, platform::Errc code, std::string reason) {
  SendReceipt receipt(SendReceipt::Status::failed, 0, 0, platform::make_error(code, std::move(reason)));
  receipt.route = route;
  return receipt;
}

}  // namespace

// nullopt leaves the address to the next transport. On laptop, "web@laptop" has local_id "web",
// which differs from the address, so it gets a route; plain "web" equals its local_id and is
// passed on.
std::optional<tandrel::Resolution> BridgeTransport::resolve(const Home& home, std::string_view address) const {
  const RecipientPlace place = place_recipient(home, address);
  switch (place.kind) {
    case RecipientPlace::Kind::local:
      // This machine's own name, said: the id alone.
      if (place.local_id != address) return tandrel::Resolution(Route{place.local_id, {}});
      return std::nullopt;
    case RecipientPlace::Kind::remote:
      return tandrel::Resolution(Route{place.remote.id, place.remote.host});
    case RecipientPlace::Kind::refused:
      break;
  }
  // Returned as a refused receipt, because nullopt would hand the address on as if it were merely
  // not ours.
  return tandrel::Resolution(std::unexpected(
      SendReceipt(SendReceipt::Status::refused, 0, 0, platform::make_error(platform::Errc::refused, place.reason))));
}

SendReceipt BridgeTransport::deliver(const Home& home, const Route& route, const OutgoingMessage& message) const {
  // This machine's own name: the loopback transport carries it, with its id
  // and the id it answers.
  if (route.machine.empty()) return LoopbackTransport().deliver(home, route, message);
  const Address to{route.recipient, route.machine};
  const MachineMessage carried_message{std::string(message.sender), std::string(message.body),
                                       std::string(message.msg_id), std::string(message.re)};
  // A sender that gave a wait gets that time and waits for the showing; otherwise the wait is 5 s.
  const RemoteReceipt receipt = send_to_machine(home, to, carried_message, message.wait.value_or(kMachineReceiptWait),
                                                message.wait.has_value());
  // Checked before the state, so that the reason for not sending is reported whatever the state
  // says.
  if (receipt.not_sent) return failed(route, platform::Errc::refused, *receipt.not_sent);
  switch (receipt.state) {
    case DeliveryState::shown:
      return carried(SendReceipt::Status::read, route);
    case DeliveryState::kept:
    // Both mean the message is in the target's spool but not yet shown, which a sender sees as
    // queued.
    case DeliveryState::queued:
      return carried(SendReceipt::Status::queued, route);
    case DeliveryState::refused:
      // The other machine's bridge dropped it: nobody holds it.
      return failed(route, platform::Errc::refused, receipt.detail);
    case DeliveryState::stored:
      return carried(SendReceipt::Status::stream, route,
                     receipt.target_connected ? "no receipt from its bridge yet" : "its bridge is not connected");
    case DeliveryState::waiting:
      break;
  }
  // The first obstacle wins: with no bridge running, its missing connection is not worth telling.
  return carried(SendReceipt::Status::outbox, route,
                 !receipt.bridge_running     ? "its bridge is not running"
                 : !receipt.bridge_connected ? "the server cannot be reached"
                                             : "not sent yet");
}

}  // namespace tandrel::bridge
