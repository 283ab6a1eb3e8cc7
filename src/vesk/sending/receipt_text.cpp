/*
 * Turns the outcome of one send into a kind and a single line of text. A send that stopped early
 * is worded first; otherwise the receipt's status picks the sentence, refined by what the listener
 * did with the message and by where the recipient runs. Two helpers return a tail that begins with
 * its own semicolon, or nothing, so callers append them without a test. Nothing is sent or stored
 * here, though the clock is read to tell how long ago a session ended.
 */
#include "vesk/sending/receipt_text.h"

#include <fmt/format.h>

#include "common/base/clock.h"
#include "common/base/time_text.h"

namespace tandrel {
namespace {

// What a receipt adds when the id's session has ended: the message is not
// lost, and no other conversation is shown it.
std::string ended_session_note(const SendOutcome& outcome) {
  if (!outcome.ended_session) return {};
  const auto& ended_at = outcome.ended_session->ended_at;
  // The leading space belongs to the time, so that an end without a known time reads "session
  // ended: it is shown".
  const std::string when =
      ended_at ? fmt::format(" {} ({})", relative_time(*ended_at, now_secs()), local_time_text(*ended_at)) : "";
  return fmt::format("; its assistant session ended{}: it is shown this message if that session is resumed", when);
}

std::string did_you_mean(const SendOutcome& outcome) {
  if (outcome.did_you_mean.empty()) return {};
  std::string names;
  // The ids web and wen come out as "; did you mean web or wen?".
  for (const std::string& id : outcome.did_you_mean) names += (names.empty() ? "" : " or ") + id;
  return fmt::format("; did you mean {}?", names);
}

}  // namespace

std::string recipient_named(const std::string& recipient, const SendOutcome& outcome) {
  const Route& route = outcome.receipt.route;
  // A receipt that names no machine leaves the address as the caller gave it.
  if (route.machine.empty()) return recipient;
  return fmt::format("{} on {}", route.recipient, route.machine);
}

ReceiptText receipt_text(const std::string& given, const SendOutcome& outcome) {
  const std::string recipient = recipient_named(given, outcome);
  // Must come before the switch: a send that stopped here has only a default receipt, whose status
  // says nothing about it.
  if (outcome.not_sent) return {ReceiptText::Kind::failed, fmt::format("not sent to {}: {}", given, *outcome.not_sent)};
  const SendReceipt& receipt = outcome.receipt;
  switch (receipt.status) {
    case SendReceipt::Status::read:
      // For a listener on another machine taken stays unknown, since send_message returns before
      // it asks the spool; that case, like a message already shown, gets the plain sentence below.
      if (outcome.taken == TakenBy::queued_while_busy) {
        return {ReceiptText::Kind::delivered,
                fmt::format("message {} read by the listener of {} while its session is busy: queued in its spool, "
                            "to be shown once the session is idle",
                            outcome.msg_id, recipient)};
      }
      if (outcome.taken == TakenBy::queued_by_pace) {
        return {ReceiptText::Kind::delivered,
                fmt::format("message {} read by the listener of {}: queued in its spool while it paces what it "
                            "writes for the assistant's client, to be shown within seconds",
                            outcome.msg_id, recipient)};
      }
      return {ReceiptText::Kind::delivered, fmt::format("message {} read by the listener of {}", outcome.msg_id, recipient)};
    case SendReceipt::Status::queued:
      // Another machine's spool is not counted here.
      if (!receipt.route.machine.empty()) {
        return {ReceiptText::Kind::delivered, fmt::format("message {} queued in the spool of {}", outcome.msg_id, recipient)};
      }
      return {ReceiptText::Kind::delivered,
              fmt::format("message {} queued in the spool of {} ({} waiting){}", outcome.msg_id, recipient,
                          receipt.waiting, ended_session_note(outcome))};
    case SendReceipt::Status::outbox:
      return {ReceiptText::Kind::held,
              fmt::format("message {} waiting in this machine's outbox; {}", outcome.msg_id, receipt.held_because)};
    case SendReceipt::Status::stream:
      return {ReceiptText::Kind::held, fmt::format("message {} stored in the stream for {}; {}", outcome.msg_id,
                                                    receipt.route.machine, receipt.held_because)};
    case SendReceipt::Status::refused:
      // Nothing was sent or queued: what the message holds is the fault.
      return {ReceiptText::Kind::refused,
              fmt::format("not sent to {}: {}{}", given,
                          receipt.error ? receipt.error->context : std::string("refused"), did_you_mean(outcome))};
    // Leaves the switch for the return below, which also copes with a receipt that carries no
    // error.
    case SendReceipt::Status::failed:
      break;
  }
  return {ReceiptText::Kind::failed,
          fmt::format("not delivered to {}: {}", given,
                      receipt.error ? receipt.error->context : std::string("unknown failure"))};
}

}  // namespace tandrel
