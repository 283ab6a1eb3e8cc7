// What the bridge does with messages that came for this machine: each is
// kept in its recipient's spool (arrivals.h), exactly as a local sender
// queues one, and only then acknowledged to the server; its showing is then
// watched (shown_watch.h), which tells its sender. A message for an id that
// is not known here, or whose text no listener would take, is refused: its
// sender is told so (a receipt the server must have stored before the
// message is acknowledged), and it is dropped. A message the spool could not
// take is left unacknowledged, so the server sends it again.
//
// Why a spool and not the endpoint: a message is kept, and its id recorded,
// in one transaction. Written to a listener's endpoint, it could be shown
// and the bridge stopped before the id was recorded; the server would then
// send it again and the session be shown it twice. A listener shows what
// its spool holds as soon as its session is idle.
//
// Thread safety: one keeper per thread; its outbox is its own connection.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/layout/layout.h"
#include "vesk/bridge/link.h"
#include "vesk/bridge/outbox.h"

namespace tandrel::bridge {

class ArrivalKeeper {
 public:
  ArrivalKeeper(Home home, std::string host, Outbox& outbox, Link& link)
      : home_(std::move(home)), host_(std::move(host)), outbox_(outbox), link_(link) {}

  // Keeps, refuses or leaves each fetched message as above. Returns how many
  // were kept (redeliveries of kept ones included).
  std::size_t take(std::vector<std::unique_ptr<Fetched>> fetched);

 private:
  // Forgets, once an hour per spool, the records of arrivals too old to come
  // again.
  void forget_old(const std::filesystem::path& dir, std::int64_t now);

  Home home_;
  std::string host_;
  Outbox& outbox_;
  Link& link_;
  std::map<std::filesystem::path, std::int64_t> forgotten_at_;
};

}  // namespace tandrel::bridge
