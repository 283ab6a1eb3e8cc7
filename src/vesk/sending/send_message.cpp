#include "vesk/sending/send_message.h"

#include <thread>

#include "common/base/clock.h"
#include "common/base/message_id.h"
#include "common/base/utf8.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/store/history.h"
#include "common/store/spool_marks.h"
#include "common/store/sqlite_error.h"
#include "common/wire/transport.h"
#include "vesk/output/event_record.h"
#include "vesk/sending/transport_table.h"

namespace tandrel {

namespace {

// The id the message goes with: reserved in the history, or, when the
// history cannot be written, drawn without its check.
std::string reserve_id(const Home& home, const SendRequest& request, SendOutcome& outcome) {
  HistoryMessage message;
  message.from_id = request.sender;
  message.to_id = request.recipient;
  message.body = request.body;
  message.re = request.re;
  auto reserved = reserve_message(home.history(), std::move(message), now_secs());
  if (reserved) return std::move(*reserved);
  outcome.history_fault = sqlite::error_text(reserved.error());
  return new_message_id();
}

// Writes what the transport said; a message that nobody holds leaves the
// history.
void keep_receipt(const Home& home, const SendOutcome& outcome) {
  if (outcome.history_fault) return;
  switch (outcome.receipt.status) {
    case SendReceipt::Status::read:
      (void)record_receipt(home.history(), outcome.msg_id, SendState::read);
      break;
    case SendReceipt::Status::queued:
      (void)record_receipt(home.history(), outcome.msg_id, SendState::queued);
      break;
    case SendReceipt::Status::failed:
    case SendReceipt::Status::refused:
      (void)forget_message(home.history(), outcome.msg_id);
      break;
  }
}

}  // namespace

SendOutcome send_message(const std::string& recipient, const std::string& sender, const std::string& body,
                         std::optional<std::chrono::milliseconds> wait) {
  return send_message(SendRequest{recipient, sender, body, {}, wait});
}

SendOutcome send_message(const SendRequest& request) {
  const std::string& recipient = request.recipient;
  const std::string& sender = request.sender;
  const std::string& body = request.body;
  const std::optional<std::chrono::milliseconds>& wait = request.wait;
  SendOutcome outcome;
  // A message that no listener would take is refused before the home is
  // looked at or made.
  if (auto refused = refusal_of(sender, body)) {
    outcome.receipt = std::move(*refused);
    return outcome;
  }
  // The spool's last row, noted first, tells a row the listener queues for
  // this message from the rows that were there before. Listing only looks:
  // with no home yet there is no row.
  std::optional<std::int64_t> last_row = 0;
  if (const auto home = existing_home()) {
    const auto last = last_spool_row_id(home->perch(recipient).dir);
    last_row = last ? std::optional<std::int64_t>(*last) : std::nullopt;
    if (!last && wait) {
      outcome.not_sent = "its spool cannot be read to wait on: " + sqlite::error_text(last.error());
      return outcome;
    }
  }
  const Home home = home_with_veskery();
  outcome.msg_id = reserve_id(home, request, outcome);
  outcome.receipt = send_through(home, recipient, OutgoingMessage{sender, body, outcome.msg_id, request.re});
  keep_receipt(home, outcome);
  const SendReceipt::Status status = outcome.receipt.status;
  if (status != SendReceipt::Status::read && status != SendReceipt::Status::queued) return outcome;

  const Perch perch = home.perch(recipient);
  const SentMessage sent{perch.dir, last_row.value_or(0), outcome.receipt, sender, body};
  outcome.spool_file = path_text(perch.spool);
  if (status == SendReceipt::Status::read && last_row) outcome.taken = what_the_listener_did(sent);
  if (!wait) return outcome;
  if (hidden_from_session(recipient, sender, body)) {
    // Delivered, and never to be written to the session's output: waiting
    // would end in a "shown" that is not true.
    outcome.hidden = true;
    return outcome;
  }
  outcome.wait =
      wait_until_shown(sent, *wait, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  return outcome;
}

}  // namespace tandrel
