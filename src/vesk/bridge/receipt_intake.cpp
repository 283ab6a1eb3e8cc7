/*
 * Turns fetched receipt payloads into state changes, applies them to the outbox in one call,
 * carries the rows that moved over to the history, and acknowledges last. That order matters: a
 * failed outbox write returns before any acknowledgement, so the same receipts can come again.
 */
#include "vesk/bridge/receipt_intake.h"

#include "common/base/clock.h"
#include "common/store/history.h"
#include "common/store/sqlite_error.h"
#include "vesk/bridge/bridge_files.h"
#include "vesk/bridge/console.h"
#include "vesk/bridge/wire.h"

namespace tandrel::bridge {

void follow_in_history(const std::filesystem::path& history, const std::vector<OutboxMessage>& moved,
                       std::int64_t now_secs) {
  std::vector<HistoryMessage> shown;
  for (const OutboxMessage& message : moved) {
    if (message.msg_id.empty()) continue;
    switch (message.state) {
      // The history is given one state for both: kept and queued are each recorded as queued.
      case DeliveryState::kept:
      case DeliveryState::queued:
        (void)record_receipt(history, message.msg_id, SendState::queued);
        break;
      case DeliveryState::shown:
        // The history's own row, so that it is the same message (its sender
        // and recipient as the sender named them) that gains its showing.
        if (auto found = find_message(history, message.msg_id); found && *found && (*found)->from_id == message.from_id) {
          shown.push_back(std::move(**found));
        }
        break;
      case DeliveryState::refused:
        (void)forget_message(history, message.msg_id);
        break;
      // These two states say nothing the history has to follow, so its row stays as it is.
      case DeliveryState::waiting:
      case DeliveryState::stored:
        break;
    }
  }
  (void)record_shown(history, shown, now_secs);
}

std::size_t take_receipts(Outbox& outbox, const std::filesystem::path& history, const std::string& host,
                          std::vector<std::unique_ptr<Fetched>> fetched) {
  std::vector<StateChange> changes;
  for (const auto& one : fetched) {
    auto receipts = parse_receipts(one->payload());
    if (!receipts) {
      print_bridge_unreadable(host, "receipts from the server", receipts.error());
      // Skips only the parsing: if the outbox write succeeds, the unreadable payload is
      // acknowledged below with the rest.
      continue;
    }
    for (const WireReceipt& receipt : *receipts) changes.push_back(StateChange{receipt.id, receipt.state, receipt.detail});
  }
  auto moved = outbox.apply(changes, now_ms());
  if (!moved) {
    print_bridge_unreadable(host, "the outbox", sqlite::error_text(moved.error()));
    return 0;
  }
  follow_in_history(history, *moved, now_secs());
  for (const auto& one : fetched) one->acknowledge();
  // Counts the receipts that were read, including those that moved no message.
  return changes.size();
}

}  // namespace tandrel::bridge
