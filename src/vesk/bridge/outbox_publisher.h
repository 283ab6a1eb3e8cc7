// Sends what waits in the outbox: the oldest messages first, in batches,
// each with its id as Nats-Msg-Id, and marks stored those the server
// acknowledged. A message the server did not acknowledge stays waiting and
// goes again at the next drain: a time-out does not say it was lost, and the
// server drops a copy it has stored already. A message larger than the
// server takes is refused at once, as no later try could send it.
//
// Thread safety: one drainer at a time; the outbox and the link are its own
// connection and the shared link.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vesk/bridge/link.h"
#include "vesk/bridge/outbox.h"

namespace tandrel::bridge {

inline constexpr std::size_t kPublishBatch = 256;
inline constexpr std::chrono::milliseconds kPublishTimeout{2000};

struct DrainResult {
  std::int64_t stored = 0;
  std::int64_t refused = 0;
  // Set when the drain stopped with messages still waiting: why.
  std::optional<std::string> held;
};

class OutboxPublisher {
 public:
  // history: this home's (history.h), which a message refused here leaves.
  OutboxPublisher(Outbox& outbox, Link& link, std::string host, std::filesystem::path history)
      : outbox_(outbox), link_(link), host_(std::move(host)), history_(std::move(history)) {}

  // Publishes batches until nothing waits or a batch was not wholly stored.
  DrainResult drain();

 private:
  Outbox& outbox_;
  Link& link_;
  std::string host_;
  std::filesystem::path history_;
};

}  // namespace tandrel::bridge
