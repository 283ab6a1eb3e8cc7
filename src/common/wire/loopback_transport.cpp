#include "common/wire/loopback_transport.h"

#include <chrono>
#include <filesystem>

#include "common/base/clock.h"
#include "common/base/utf8.h"
#include "common/base/wait_bounds.h"
#include "common/store/event.h"
#include "common/store/registry.h"
#include "common/store/spool.h"
#include "common/store/sqlite_error.h"
#include "common/wire/endpoint.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace tandrel {
namespace {

using platform::TcpStream;
using std::chrono::steady_clock;

// Whether the recipient kept the message. The receiver never sends anything;
// it ends the connection in order once it has shown or queued the message,
// which arrives here as an orderly end of stream. A receiver that did not
// keep it (its listening socket closed with our connection still queued, a
// refused peer, a frame cut short, a queue it could not write) resets the
// connection instead. A recipient too busy to read within the confirmation
// time may still read the frame later, after the message has gone to its
// spool as well; showing a message twice is preferred to losing it.
bool recipient_read_frame(TcpStream& stream) {
  const auto answer = stream.read_exact(1, steady_clock::now() + wait_bounds().send_confirm);
  return answer || answer.error() == platform::Errc::peer_closed_early;
}

bool deliver_over_endpoint(const std::string& recipient, const OutgoingMessage& message,
                           const std::filesystem::path& veskery) {
  const auto row = lookup_agent(recipient, veskery);
  if (!row) return false;
  const auto address = platform::parse_socket_address(row->address);
  if (!address) return false;
  auto stream = TcpStream::connect(*address, kSendConnectTimeout);
  if (!stream) {
    prune_if_dead(recipient, veskery);
    return false;
  }
  // The port may have passed from a listener that died to another program,
  // or to another listener: the row counts only while its own process holds
  // the port. Asked after connecting, so that the connection made is one
  // to the socket found.
  if (!row->pid || !platform::listening_socket_held_by(*address, *row->pid)) {
    if (row->pid) (void)unregister_agent_row(recipient, row->address, *row->pid, veskery);
    return false;
  }
  if (!write_frame(*stream, message.sender, message.body, message.msg_id, message.re)) return false;
  return recipient_read_frame(*stream);
}

SendReceipt queue_in_spool(const Home& home, const std::string& recipient, const OutgoingMessage& message) {
  const std::filesystem::path perch = home.perch(recipient).dir;
  const std::int64_t now = now_secs();
  Event event = message_event(std::string(message.sender), std::string(message.body));
  event.msg_id = message.msg_id;
  event.re = message.re;
  auto queued = enqueue_event(perch, event, now);
  if (!queued) {
    // The spool's own code, busy say, with the whole reason as the context.
    platform::Error error = std::move(queued.error());
    error.context = "cannot queue in " + path_text(perch) + ": " + sqlite::error_text(error);
    return SendReceipt{SendReceipt::Status::failed, 0, 0, std::move(error)};
  }
  return SendReceipt{SendReceipt::Status::queued, count_pending(perch, now).value_or(0), *queued, {}};
}

}  // namespace

std::optional<Resolution> LoopbackTransport::resolve(const Home&, std::string_view address) const {
  return Resolution(Route{std::string(address), {}});
}

SendReceipt LoopbackTransport::deliver(const Home& home, const Route& route, const OutgoingMessage& message) const {
  if (deliver_over_endpoint(route.recipient, message, home.veskery())) {
    return SendReceipt{SendReceipt::Status::read, 0, 0, {}};
  }
  return queue_in_spool(home, route.recipient, message);
}

SendReceipt send_to_agent(const Home& home, const std::string& recipient, std::string_view sender,
                          std::string_view body) {
  // A listener would refuse it for what it is, and a spool is no place for
  // a message that no listener can show.
  if (auto refused = refusal_of(sender, body)) return *refused;
  const LoopbackTransport transport;
  return transport.deliver(home, Route{recipient, {}}, OutgoingMessage{sender, body, std::nullopt, {}, {}});
}

}  // namespace tandrel
