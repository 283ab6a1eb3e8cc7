// What the commands ask of the bridge between machines: where a recipient
// is, how a message to another machine fares, who runs on the other
// machines, and the bridge itself. The Windows build carries none of the
// bridge (its client library has no source these machines reach, and no
// TLS for Windows in Debian): there these say so, and everything stays
// local (machines_left_out.cpp).
//
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout/layout.h"
#include "platform/error.h"
#include "vesk/bridge/address.h"
#include "vesk/bridge/delivery_state.h"
#include "vesk/bridge/settings.h"
#include "vesk/bridge/wire.h"

namespace tandrel::bridge {

// Why this build has no bridge, or nullopt when it has one.
std::optional<std::string> bridge_left_out();

struct RecipientPlace {
  enum class Kind {
    local,    // a listener of this machine: local_id
    remote,   // a listener of another machine: remote
    refused,  // neither: reason
  };
  Kind kind = Kind::local;
  std::string local_id;
  Address remote;
  std::string reason;
};

// Where a message to recipient goes. A recipient with a machine ("web@devbox")
// needs a bridge set up in the home (bridge.json), except for this
// machine's own name; one without goes to the local listener of the id when
// one is known here or no bridge is set up, else to the one remote listener
// of the id (two or more are refused, naming each). home is nullopt when no
// home exists yet.
RecipientPlace place_recipient(const std::optional<Home>& home, std::string_view recipient);

// How far a message to another machine has come.
struct RemoteReceipt {
  std::optional<std::string> not_sent;  // it is not in the outbox: why
  std::string id;                       // the message's
  DeliveryState state = DeliveryState::waiting;
  std::string detail;                   // refused: why
  bool bridge_running = false;          // this home's bridge runs
  bool bridge_connected = false;        // and is connected to a server
  bool target_connected = false;        // the target machine's bridge is in the presence bucket
};

// A message for another machine.
struct MachineMessage {
  std::string from_id;  // the sender's listener id; empty for none
  std::string body;
  std::string msg_id;  // its id in this home's history (message_id.h); empty: its recipient gives it one
  std::string re;      // the id of the message it answers; empty for none
};

// Adds the message to this home's outbox and waits up to wait for the word
// that settles it (delivery_state.h: settled), or with until_shown for its
// showing (or refusal). The home must exist.
RemoteReceipt send_to_machine(const Home& home, const Address& to, const MachineMessage& message,
                              std::chrono::milliseconds wait, bool until_shown);

// The other machines and their listeners, as this home's bridge last saw
// them; none when no bridge runs or its view is stale.
std::vector<Presence> other_machines(const Home& home);

// This home's bridge: running, connected (to which server, as which
// machine). nullopt when no bridge runs.
struct BridgeView {
  std::string host;
  bool connected = false;
  std::string server;
  std::int64_t waiting = 0;  // messages in the outbox not stored by a server yet
};
std::optional<BridgeView> this_bridge(const Home& home);

// Starts this home's bridge apart from the caller (platform/process.h:
// start_apart), its console in HOME/bridge/bridge.log, when bridge.json is
// there and no bridge runs; does nothing otherwise (and nothing on
// Windows). For the plugin's start hook, which must not wait: a bridge that
// cannot start says why in its log. The error is why it could not be
// started at all.
platform::Result<void> start_home_bridge_if_set_up(const Home& home);

// Runs the home's bridge in the foreground until it is interrupted, with
// bridge.json and the flags over it (settings.h). Returns the process's
// status: 0 after an interrupt, 1 when it cannot start (the reason on
// standard error).
int run_home_bridge(const Home& home, const BridgeSettings& flags);

}  // namespace tandrel::bridge
