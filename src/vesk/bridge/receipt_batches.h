// Receipts on their way back to the machines that sent the messages: one
// publication per sending machine (up to kReceiptsPerBatch receipts each),
// rather than one per receipt, so that a burst of messages costs the server
// a few publications. A receipt that comes twice moves nothing (its state
// moves only forward), so a batch needs no id of its own beyond a fresh one.
//
// Pure, but for the fresh ids.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vesk/bridge/link.h"
#include "vesk/bridge/wire.h"

namespace tandrel::bridge {

inline constexpr std::size_t kReceiptsPerBatch = 500;

struct ReceiptBatch {
  Publication publication;
  std::vector<std::size_t> members;  // which of the receipts given it holds
};

// hosts[i] is where receipts[i] goes.
std::vector<ReceiptBatch> receipt_batches(const std::vector<std::string>& hosts,
                                          const std::vector<WireReceipt>& receipts);

// Publishes the batches; the result tells, per receipt given, whether the
// server stored it.
std::vector<bool> publish_receipts(Link& link, const std::vector<std::string>& hosts,
                                   const std::vector<WireReceipt>& receipts);

}  // namespace tandrel::bridge
