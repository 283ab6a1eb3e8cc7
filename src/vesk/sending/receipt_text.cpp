#include "vesk/sending/receipt_text.h"

#include <fmt/format.h>

namespace tandrel {

ReceiptText receipt_text(const std::string& recipient, const SendOutcome& outcome) {
  if (outcome.not_sent) return {ReceiptText::Kind::failed, fmt::format("not sent to {}: {}", recipient, *outcome.not_sent)};
  const SendReceipt& receipt = outcome.receipt;
  switch (receipt.status) {
    case SendReceipt::Status::read:
      if (outcome.taken == TakenBy::queued_while_busy) {
        return {ReceiptText::Kind::delivered,
                fmt::format("read by the listener of {} while its session is busy: queued in its spool, to be "
                            "shown once the session is idle",
                            recipient)};
      }
      return {ReceiptText::Kind::delivered, fmt::format("read by the listener of {}", recipient)};
    case SendReceipt::Status::queued:
      return {ReceiptText::Kind::delivered,
              fmt::format("queued in the spool of {} ({} waiting)", recipient, receipt.waiting)};
    case SendReceipt::Status::refused:
      // Nothing was sent or queued: what the message holds is the fault.
      return {ReceiptText::Kind::refused,
              fmt::format("not sent to {}: {}", recipient,
                          receipt.error ? receipt.error->context : std::string("refused"))};
    case SendReceipt::Status::failed:
      break;
  }
  return {ReceiptText::Kind::failed,
          fmt::format("not delivered to {}: {}", recipient,
                      receipt.error ? receipt.error->context : std::string("unknown failure"))};
}

}  // namespace tandrel
