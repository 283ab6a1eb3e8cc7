#include "vesk/bridge/receipt_intake.h"

#include "common/store/sqlite_error.h"
#include "vesk/bridge/bridge_files.h"
#include "vesk/bridge/console.h"
#include "vesk/bridge/wire.h"

namespace tandrel::bridge {

std::size_t take_receipts(Outbox& outbox, const std::string& host, std::vector<std::unique_ptr<Fetched>> fetched) {
  std::vector<StateChange> changes;
  for (const auto& one : fetched) {
    auto receipts = parse_receipts(one->payload());
    if (!receipts) {
      print_bridge_unreadable(host, "receipts from the server", receipts.error());
      continue;
    }
    for (const WireReceipt& receipt : *receipts) changes.push_back(StateChange{receipt.id, receipt.state, receipt.detail});
  }
  if (auto applied = outbox.apply(changes, now_ms()); !applied) {
    print_bridge_unreadable(host, "the outbox", sqlite::error_text(applied.error()));
    return 0;
  }
  for (const auto& one : fetched) one->acknowledge();
  return changes.size();
}

}  // namespace tandrel::bridge
