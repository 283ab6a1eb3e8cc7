// Receipts for messages sent from this machine: each moves its message
// forward in the outbox (a receipt that came late, after a later one, moves
// nothing), and is acknowledged once that is written.
//
// Thread safety: one intake per thread; its outbox is its own connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vesk/bridge/link.h"
#include "vesk/bridge/outbox.h"

namespace tandrel::bridge {

// Returns how many were applied; when the outbox cannot be written none is
// acknowledged, and the server sends them again.
std::size_t take_receipts(Outbox& outbox, const std::string& host, std::vector<std::unique_ptr<Fetched>> fetched);

}  // namespace tandrel::bridge
