// The bridge of one home: `vesk bridge` runs it in the foreground until it
// is interrupted. It holds the home's bridge lock (a second bridge of the
// same home refuses), connects through the given link, and then, until the
// end:
//   - sends what waits in the outbox (outbox_publisher.h), at once when a
//     sender raises the outbox's flag, and again after a pause while the
//     server cannot take it;
//   - keeps what comes for this machine (arrival_keeper.h) and tells its
//     senders (shown_watch.h), on a thread of its own;
//   - applies the receipts of what this machine sent (receipt_intake.h), on
//     a thread of its own;
//   - keeps this machine's presence and the mirror of the others'
//     (presence_keeper.h);
//   - says on its console what it does (console.h) and writes its state for
//     the commands (bridge_files.h).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/layout/layout.h"
#include "vesk/bridge/link.h"
#include "vesk/bridge/settings_file.h"

namespace tandrel::bridge {

using LinkMaker =
    std::function<std::expected<std::unique_ptr<Link>, std::string>(const ConnectSettings&, LinkEventHandler)>;

struct BridgeRun {
  Home home;
  ConnectSettings settings;
  LinkMaker connect;
};

struct BridgeEnd {
  enum class Kind {
    stopped,         // interrupted, after an orderly end
    another_bridge,  // another bridge holds the home's lock
    refused,         // the first connection was refused, or the bridge's files cannot be used
  };
  Kind kind = Kind::stopped;
  std::string reason;
};

BridgeEnd run_bridge(const BridgeRun& run);

}  // namespace tandrel::bridge
