#include "vesk/sending/receipt_text.h"

#include <fmt/format.h>

namespace tandrel {

std::string recipient_named(const std::string& recipient, const SendOutcome& outcome) {
  const Route& route = outcome.receipt.route;
  if (route.machine.empty()) return recipient;
  return fmt::format("{} on {}", route.recipient, route.machine);
}

ReceiptText receipt_text(const std::string& given, const SendOutcome& outcome) {
  const std::string recipient = recipient_named(given, outcome);
  if (outcome.not_sent) return {ReceiptText::Kind::failed, fmt::format("not sent to {}: {}", given, *outcome.not_sent)};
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
      // Another machine's spool is not counted here.
      if (!receipt.route.machine.empty()) {
        return {ReceiptText::Kind::delivered, fmt::format("queued in the spool of {}", recipient)};
      }
      return {ReceiptText::Kind::delivered,
              fmt::format("queued in the spool of {} ({} waiting)", recipient, receipt.waiting)};
    case SendReceipt::Status::outbox:
      return {ReceiptText::Kind::held, fmt::format("waiting in this machine's outbox; {}", receipt.held_because)};
    case SendReceipt::Status::stream:
      return {ReceiptText::Kind::held,
              fmt::format("stored in the stream for {}; {}", receipt.route.machine, receipt.held_because)};
    case SendReceipt::Status::refused:
      // Nothing was sent or queued: what the message holds is the fault.
      return {ReceiptText::Kind::refused,
              fmt::format("not sent to {}: {}", given,
                          receipt.error ? receipt.error->context : std::string("refused"))};
    case SendReceipt::Status::failed:
      break;
  }
  return {ReceiptText::Kind::failed,
          fmt::format("not delivered to {}: {}", given,
                      receipt.error ? receipt.error->context : std::string("unknown failure"))};
}

}  // namespace tandrel
