// The sending side of a message, whatever carries it: one small interface
// that each way of carrying a message implements (resolve an address,
// deliver, tell the receipt), and the receipt every one of them returns.
// The transports a sender tries, in order, are one table
// (vesk/sending/transport_table.h); the first is the loopback one
// (loopback_transport.h): the recipient's endpoint on this machine, found
// in the registry, or else its spool.
//
// Addresses. An address is the text a sender names its recipient by: a
// listener id of this home ("web"), or a form that a transport claims for
// itself, such as a listener on another machine ("web@devbox"). A transport
// resolves an address into a route, refuses it (two listeners would fit, say),
// or leaves it to the next transport of the table. The loopback transport is
// last and takes every address as a listener id of this home, exactly as a
// sender always has; a transport placed before it claims only the addresses
// that are its own.
//
// Receipts. What a receipt can say, and what it promises:
//   read     the recipient's listener has kept the message: shown it to its
//            session, or queued it in its own spool, before it said so;
//   queued   the message waits in the recipient's spool, written there by the
//            transport, and is shown once a listener of the recipient runs
//            and its session is idle;
//   failed   nobody holds the message; it is lost unless the sender sends it
//            again (the error says why);
//   refused  not sent: no listener would take it (not UTF-8, too large) or
//            the address cannot be resolved to one recipient (the error says
//            why); sending it again changes nothing;
//   outbox   held in this machine's outbox for another machine, and sent on
//            from there by the machine's bridge when a server can take it;
//   stream   held by the stream for another machine, until that machine's
//            bridge takes it.
// outbox and stream are kept on the way and go on by themselves: sending
// again would send twice.
// A receipt never says more than the transport saw. A transport whose
// message can be held by a carrier before any listener or spool has it (an
// outbox, a stream between machines) tells that with a status of its own,
// added to this list together with its words in the send command; read and
// queued keep their meaning for it (on the recipient's machine).
//
// Retries. deliver() makes one delivery: it returns only once the receipt is
// known, and a receipt of read, queued or a carrier's own status hands the
// message on to that holder, which owns it from then on. Within one
// delivery, the transport owns every retry it makes, and repeats nothing
// that could show the message twice unless the recipient can recognise the
// repeat (the loopback transport never writes a frame twice: when a
// recipient's answer is uncertain it queues the message in the spool, so a
// message may be shown twice but is never lost). failed hands the message
// back to the caller, who owns whatever comes next: vesk send reports it and
// exits 1, the forwarder names it on the console.
//
// Thread safety: resolve and deliver may be called from any thread, at once;
// a transport that keeps state between calls (a connection) guards it
// itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/layout/layout.h"
#include "platform/error.h"

namespace tandrel {

// Where a transport will carry a message: the recipient's listener id as the
// transport names it, and the machine it is on (empty: this one).
struct Route {
  std::string recipient;
  std::string machine;
};

// Where a message went.
struct SendReceipt {
  enum class Status {
    read,     // the recipient's listener took it
    queued,   // it waits in the recipient's spool
    failed,   // neither: it is lost unless the sender tries again
    refused,  // not sent: no listener would take it, or no one recipient has the address
    outbox,   // held in this machine's outbox, for another machine: no server has it yet
    stream,   // held by the stream for the recipient's machine, whose bridge has not taken it yet
  };
  SendReceipt(Status status_ = Status::failed, std::int64_t waiting_ = 0, std::int64_t row_id_ = 0,
              std::optional<platform::Error> error_ = std::nullopt)
      : status(status_), waiting(waiting_), row_id(row_id_), error(std::move(error_)) {}

  Status status = Status::failed;
  // queued: how many messages now wait in that spool, this one included
  // (0 when the count could not be read).
  std::int64_t waiting = 0;
  // queued: the spool row that holds the message.
  std::int64_t row_id = 0;
  // failed, refused: why, with the whole reason as the context (a message
  // that could not be queued keeps the spool's own code).
  std::optional<platform::Error> error;
  // Where it went, when a transport carried it to another machine: read
  // and queued then happened there. Empty machine: this one.
  Route route;
  // outbox, stream: what holds it there, in words for its sender ("its
  // bridge is not connected").
  std::string held_because;
};

// One message on its way.
struct OutgoingMessage {
  std::string_view sender;  // the sender's listener id, empty for none
  std::string_view body;
  // How long the sender waits for the session to be shown it (vesk send
  // --wait), when it does: a transport whose carrier tells of the showing
  // later (another machine's bridge) waits that long for it, and otherwise
  // for the first word that settles where the message is.
  std::optional<std::chrono::milliseconds> wait = std::nullopt;
  std::string_view msg_id = {};  // its id (message_id.h); empty: the recipient gives it one
  std::string_view re = {};      // the id of the message it answers; empty for none
};

// A resolved address: its route, or the receipt that refuses it.
using Resolution = std::expected<Route, SendReceipt>;

class MessageTransport {
 public:
  virtual ~MessageTransport() = default;

  // Resolves address within home: its route, a refusal, or nullopt when the
  // address is not one this transport carries to (the next one is asked).
  virtual std::optional<Resolution> resolve(const Home& home, std::string_view address) const = 0;

  // Delivers message along a route this transport resolved; the receipt.
  // Never called for a message that refusal_of refuses.
  virtual SendReceipt deliver(const Home& home, const Route& route, const OutgoingMessage& message) const = 0;
};

// The refused receipt of a message from sender with body that no listener
// would take: its text is not UTF-8, or its payload (framed with an id and
// the id it answers, the longest framing a sender gives it) is larger than
// kMaxFrameBytes. nullopt when it can be sent. Nothing is looked at but the
// message.
std::optional<SendReceipt> refusal_of(std::string_view sender, std::string_view body);

}  // namespace tandrel
