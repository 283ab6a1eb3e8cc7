// Receipts for messages sent from this machine: each moves its message
// forward in the outbox (a receipt that came late, after a later one, moves
// nothing), and is acknowledged once that is written. A message that moved
// is then moved in this home's history too (history.h), as a local
// listener's showing would move it there: queued in the recipient's spool,
// shown to its session, or gone from the history when refused (nobody holds
// it), so that the states and answers the history tells of hold for
// messages to other machines as well.
//
// Thread safety: one intake per thread; its outbox is its own connection.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vesk/bridge/link.h"
#include "vesk/bridge/outbox.h"

namespace tandrel::bridge {

// Returns how many were applied; when the outbox cannot be written none is
// acknowledged, and the server sends them again. The history is written
// after the outbox, as far as it can be: a fault there holds nothing up.
std::size_t take_receipts(Outbox& outbox, const std::filesystem::path& history, const std::string& host,
                          std::vector<std::unique_ptr<Fetched>> fetched);

// Moves the messages in the history as their outbox rows moved (the rows as
// Outbox::apply returns them; those without a message id are left alone).
void follow_in_history(const std::filesystem::path& history, const std::vector<OutboxMessage>& moved,
                       std::int64_t now_secs);

}  // namespace tandrel::bridge
