// What the running bridge writes for the commands of its home, in
// HOME/bridge (layout.h), each file replaced whole:
//   state.json     the bridge itself: its process, this machine's name,
//                  whether it is connected, to which server, since when
//   presence.json  the other machines' listeners, as the bridge last read
//                  them from the presence bucket, and when
// and the outbox's flag, which a sender raises after adding a message so
// that the bridge looks at once.
//
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/layout/layout.h"
#include "vesk/bridge/wire.h"

namespace tandrel::bridge {

struct BridgeState {
  std::uint32_t pid = 0;
  std::string host;
  bool connected = false;
  std::string server;        // the server it is, or was last, connected to
  std::int64_t since_ms = 0;  // the bridge's start
  std::int64_t changed_ms = 0;  // the last change of connected
  bool operator==(const BridgeState&) const = default;
};

void write_bridge_state(const BridgeFiles& files, const BridgeState& state);
void remove_bridge_state(const BridgeFiles& files);
// The state of a bridge whose process still runs; nullopt when none runs
// (no file, or its process has ended).
std::optional<BridgeState> running_bridge(const BridgeFiles& files);

// How long a presence mirror counts: the bridge reads the bucket every
// kPresenceReadInterval, so one older than this was left by a bridge that
// stopped or lost its server.
inline constexpr std::chrono::seconds kPresenceReadInterval{5};
inline constexpr std::chrono::seconds kPresenceMirrorFresh{20};

void write_presence_mirror(const BridgeFiles& files, const std::vector<Presence>& machines, std::int64_t read_ms);
// The machines of a fresh mirror at now_ms; none when the mirror is missing,
// unreadable or stale.
std::vector<Presence> read_presence_mirror(const BridgeFiles& files, std::int64_t now_ms);

void raise_outbox_flag(const BridgeFiles& files);
// Takes the flag down and says whether it was up.
bool take_outbox_flag_down(const BridgeFiles& files);

// Milliseconds since 1970 by the wall clock (clock.h).
std::int64_t now_ms();

}  // namespace tandrel::bridge
