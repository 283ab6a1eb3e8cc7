// This machine's part of the presence bucket, and the local mirror of the
// other machines' parts (bridge_files.h). The bridge puts its machine's live
// listeners again whenever they change and at least every
// kPresenceInterval, so that its key outlives the bucket's time to live only
// while the bridge is there; a bridge that stops in order deletes its key.
//
// Thread safety: one keeper, stepped on one thread; put_again from any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/layout/layout.h"
#include "vesk/bridge/link.h"
#include "vesk/bridge/wire.h"

namespace tandrel::bridge {

// How often the local listeners are looked at for a change.
inline constexpr std::chrono::seconds kLocalLookInterval{1};

class PresenceKeeper {
 public:
  PresenceKeeper(Home home, std::string host, Link& link, std::int64_t since_ms)
      : home_(std::move(home)), host_(std::move(host)), link_(link), since_ms_(since_ms) {}

  // Puts this machine's part when due or changed, and reads the others'
  // when due. Returns when it wants to be called again (steady clock).
  std::chrono::steady_clock::time_point step(std::chrono::steady_clock::time_point now);

  // Deletes this machine's key, for an orderly end.
  void leave();

  // The next step puts this machine's part again (after a reconnection,
  // whatever the server kept meanwhile). Any thread.
  void put_again() { put_again_.store(true); }

 private:
  Home home_;
  std::string host_;
  Link& link_;
  std::int64_t since_ms_;
  std::optional<std::vector<PresentListener>> last_put_;
  std::atomic<bool> put_again_{false};
  std::chrono::steady_clock::time_point put_at_{};
  std::chrono::steady_clock::time_point read_at_{};
  std::chrono::steady_clock::time_point looked_at_{};
};

}  // namespace tandrel::bridge
