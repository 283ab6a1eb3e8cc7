// Tells the senders of kept arrivals how far their messages have come, from
// the recipients' spools (which their listeners mark once they have shown a
// row): "kept" while the listener runs with its session idle and is about to
// show it, "queued" once it waits for a busy session or for a listener to
// start, "shown" once the listener has written it. A receipt is published
// with its own Nats-Msg-Id (the message's id and the state), and a watch
// ends only once the server has stored the last receipt, so a bridge that
// stops meanwhile tells it after its start.
//
// Thread safety: one watch per thread; its outbox is its own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/layout/layout.h"
#include "vesk/bridge/link.h"
#include "vesk/bridge/outbox.h"

namespace tandrel::bridge {

// How long an idle session's listener may take to show a kept message before
// its sender is told it is queued; how long a message is watched at most.
inline constexpr std::chrono::seconds kShowGrace{3};
// How long a running listener's session must look busy before a kept
// message counts as queued for it.
inline constexpr std::chrono::milliseconds kBusyAfter{200};
inline constexpr std::chrono::hours kLongestWatch{24 * 7};

class ShownWatch {
 public:
  ShownWatch(Home home, std::string host, Outbox& outbox, Link& link)
      : home_(std::move(home)), host_(std::move(host)), outbox_(outbox), link_(link) {}

  struct Step {
    std::size_t watched = 0;  // still watched after the step
    bool young = false;       // one of them was kept less than kShowGrace ago
  };
  // One look at every watched message; publishes what changed.
  Step look();

  // Messages were kept since the last look: the next one reads the outbox's
  // list again. Any thread.
  void read_again() { read_again_.store(true); }

 private:
  Home home_;
  std::string host_;
  Outbox& outbox_;
  Link& link_;
  // The outbox's list as last read, with what was told since.
  std::vector<WatchedArrival> watched_;
  std::atomic<bool> read_again_{true};
  std::set<std::string> told_kept_;
};

}  // namespace tandrel::bridge
