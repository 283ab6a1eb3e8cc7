// The transports a message may go by, in the order a sender tries them
// (common/wire/transport.h has their contract): the first that resolves the
// recipient's address carries the message. A new way of carrying messages is
// one transport and one line of the table in transport_table.cpp.
//
// Thread safety: the table is built once and never changes; send_through may
// be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/layout/layout.h"
#include "common/wire/transport.h"

namespace tandrel {

struct TransportEntry {
  std::string_view name;  // for trace lines and tests
  const MessageTransport& transport;
};

// Every transport, in the order they are tried; the loopback one is last and
// resolves every address.
std::span<const TransportEntry> message_transports();

// The name of the transport that takes the address (that resolves it, or
// refuses it): "loopback" for a listener id of this home.
std::string_view transport_for(const Home& home, std::string_view address);

// The recipient's address as its answers will name their sender: the id
// alone for a listener of this machine ("web" for "web@<this machine>"),
// "id@machine" for a listener of another; the address as given when no
// transport resolves it, or one refuses it. What a sender's history keeps
// as the message's recipient, so that an answer from it is known as one.
std::string recipient_address(const Home& home, std::string_view address);

// Sends message to the recipient named by address: refused when no listener
// would take it (refusal_of) or the first transport that resolves the
// address refuses it, and otherwise that transport's receipt. Its wait is
// how long the sender will wait for the showing, when it does
// (OutgoingMessage).
SendReceipt send_through(const Home& home, std::string_view address, const OutgoingMessage& message);

}  // namespace tandrel
