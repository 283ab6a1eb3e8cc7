/*
 * Groups receipts by the machine they go to, cuts each group into chunks and publishes one message
 * per chunk. Each batch keeps the indexes of the receipts it carries, so publish_receipts can turn
 * one answer per batch back into one flag per receipt, in the caller's order.
 */
#include "vesk/bridge/receipt_batches.h"

#include <map>

#include "vesk/bridge/carrier_id.h"
#include "vesk/bridge/subjects.h"

namespace tandrel::bridge {

std::vector<ReceiptBatch> receipt_batches(const std::vector<std::string>& hosts,
                                          const std::vector<WireReceipt>& receipts) {
  std::map<std::string, std::vector<std::size_t>> by_host;
  // Reads hosts by the receipt's index without a check, so hosts must be at least as long as
  // receipts.
  for (std::size_t i = 0; i < receipts.size(); ++i) by_host[hosts[i]].push_back(i);
  std::vector<ReceiptBatch> batches;
  for (const auto& [host, members] : by_host) {
    // With 1200 receipts for one host, chunks start at 0, 500 and 1000 and hold 500, 500 and 200.
    for (std::size_t start = 0; start < members.size(); start += kReceiptsPerBatch) {
      ReceiptBatch batch;
      std::vector<WireReceipt> chunk;
      for (std::size_t at = start; at < std::min(members.size(), start + kReceiptsPerBatch); ++at) {
        batch.members.push_back(members[at]);
        chunk.push_back(receipts[members[at]]);
      }
      batch.publication = Publication{receipt_subject(host), new_carrier_id(), receipts_json(chunk)};
      batches.push_back(std::move(batch));
    }
  }
  return batches;
}

std::vector<bool> publish_receipts(Link& link, const std::vector<std::string>& hosts,
                                   const std::vector<WireReceipt>& receipts) {
  std::vector<bool> stored(receipts.size(), false);
  if (receipts.empty()) return stored;
  const std::vector<ReceiptBatch> batches = receipt_batches(hosts, receipts);
  std::vector<Publication> publications;
  for (const ReceiptBatch& batch : batches) publications.push_back(batch.publication);
  const std::vector<Published> published = link.publish(publications, std::chrono::milliseconds(2000));
  // Answers are matched to batches by position; a batch without an answer leaves its receipts
  // false.
  for (std::size_t b = 0; b < batches.size() && b < published.size(); ++b) {
    if (!published[b].stored) continue;
    for (const std::size_t member : batches[b].members) stored[member] = true;
  }
  return stored;
}

}  // namespace tandrel::bridge
