// What travels between bridges, as JSON texts: a message, a receipt, and a
// machine's presence. Every member is checked when read; unknown members are
// skipped, so that a later bridge may add some.
//
// Pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/bridge/delivery_state.h"

namespace tandrel::bridge {

struct WireMessage {
  std::string id;         // its carrier id (carrier_id.h); also its Nats-Msg-Id
  std::string from_id;    // the sender's id as it was given (may be empty)
  std::string from_host;  // the sender's machine
  std::string to_id;
  std::string to_host;
  std::string body;
  std::int64_t sent_ms = 0;  // the sender's wall clock
  // The sender's message id (common/base/message_id.h), by which the session
  // is shown the message and answers it, and the id of the message it
  // answers. Either may be empty: a message from a bridge that sent none
  // gets an id when it is shown. A text that is no message id reads as none.
  std::string msg_id;
  std::string re;
  bool operator==(const WireMessage&) const = default;
};

struct WireReceipt {
  std::string id;  // the message's
  DeliveryState state = DeliveryState::stored;
  std::string detail;  // refused: why, in words
  std::string host;    // the machine that delivered it
  std::int64_t at_ms = 0;
  bool operator==(const WireReceipt&) const = default;
};

struct PresentListener {
  std::string id;
  bool busy = false;
  std::optional<std::int64_t> since;   // epoch seconds of its start, when its record tells
  std::optional<std::string> version;  // of the vesk it runs, when its record tells
  bool operator==(const PresentListener&) const = default;
};

struct Presence {
  std::string host;
  std::string version;  // of the bridge's vesk
  std::int64_t since_ms = 0;  // the bridge's start
  std::int64_t at_ms = 0;     // when this was published
  std::vector<PresentListener> listeners;
  bool operator==(const Presence&) const = default;
};

std::string message_json(const WireMessage& message);
std::expected<WireMessage, std::string> parse_message(std::string_view text);

// Receipts travel together: one text holds every receipt a bridge has for
// one sending machine at a time.
std::string receipts_json(const std::vector<WireReceipt>& receipts);
std::expected<std::vector<WireReceipt>, std::string> parse_receipts(std::string_view text);

std::string presence_json(const Presence& presence);
std::expected<Presence, std::string> parse_presence(std::string_view text);

// How the receiving session is shown the sender: its id as it was given,
// with its machine ("api@laptop"; "@laptop" for a sender without an id).
std::string shown_sender(const WireMessage& message);

}  // namespace tandrel::bridge
