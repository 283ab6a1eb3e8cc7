#include "vesk/sending/send_message.h"

#include <fmt/format.h>

#include <thread>

#include "common/base/clock.h"
#include "common/base/closest_match.h"
#include "common/base/message_id.h"
#include "common/base/utf8.h"
#include "common/records/session_claims.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/store/history.h"
#include "common/store/spool_marks.h"
#include "common/store/sqlite_error.h"
#include "common/wire/transport.h"
#include "platform/process.h"
#include "vesk/output/event_record.h"
#include "vesk/sending/recipient_check.h"
#include "vesk/sending/transport_table.h"

namespace tandrel {
namespace {

SendOutcome refused_outcome(std::string reason) {
  SendOutcome outcome;
  outcome.receipt = SendReceipt{SendReceipt::Status::refused, 0, 0,
                                platform::make_error(platform::Errc::refused, std::move(reason))};
  return outcome;
}

// The id the message goes with: reserved in the history, or, when the
// history cannot be written, drawn without its check.
std::string reserve_id(const Home& home, const SendRequest& request, SendOutcome& outcome) {
  HistoryMessage message;
  message.from_id = request.sender;
  // As the recipient's answer will name it ("web@devbox" for a bare "web"
  // that runs on devbox), so that the answer is known as one.
  message.to_id = recipient_address(home, request.recipient);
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
    case SendReceipt::Status::outbox:
    case SendReceipt::Status::stream:
      break;  // a carrier holds it: sent, and no more is known here yet
    case SendReceipt::Status::failed:
    case SendReceipt::Status::refused:
      (void)forget_message(home.history(), outcome.msg_id);
      break;
  }
}

}  // namespace

SendOutcome send_message(const std::string& recipient, const std::string& sender, const std::string& body,
                         std::optional<std::chrono::milliseconds> wait, UnknownRecipient unknown) {
  return send_message(SendRequest{recipient, sender, body, {}, wait, std::nullopt, unknown});
}

SendOutcome send_message(const SendRequest& request) {
  const std::string& recipient = request.recipient;
  const std::string& sender = request.sender;
  const std::string& body = request.body;
  const std::optional<std::chrono::milliseconds>& wait = request.wait;
  const UnknownRecipient unknown = request.unknown;
  SendOutcome outcome;
  // A message that no listener would take is refused before the home is
  // looked at or made.
  if (auto refused = refusal_of(sender, body)) {
    outcome.receipt = std::move(*refused);
    return outcome;
  }
  if (body.empty()) return refused_outcome("the message is empty");
  if (sender == recipient) {
    return refused_outcome(fmt::format(
        "{} is the sender's own id: a listener is not sent its own messages (an alarm reminds a session: vesk "
        "alarm)",
        recipient));
  }
  if (unknown == UnknownRecipient::refuse) {
    const std::optional<Home> looked = existing_home();
    if (!looked || (transport_for(*looked, recipient) == "loopback" && !recipient_known(*looked, recipient))) {
      outcome = refused_outcome(fmt::format(
          "nothing is known of {} here: no listener has run under that id, and no message or alarm waits for it",
          recipient));
      outcome.unknown_recipient = true;
      if (looked) outcome.did_you_mean = closest_matches(recipient, known_recipients(*looked));
      return outcome;
    }
  }
  // The spool's last row, noted first, tells a row the listener queues for
  // this message from the rows that were there before. Listing only looks:
  // with no home yet there is no row.
  std::optional<std::int64_t> last_row = 0;
  if (const auto home = existing_home()) {
    const auto last = last_spool_row_id(home->perch(recipient).dir);
    last_row = last ? std::optional<std::int64_t>(*last) : std::nullopt;
    if (!last && (wait || request.wait_reply)) {
      outcome.not_sent = "its spool cannot be read to wait on: " + sqlite::error_text(last.error());
      return outcome;
    }
  }
  const Home home = home_with_veskery();
  outcome.msg_id = reserve_id(home, request, outcome);
  outcome.receipt = send_through(home, recipient, OutgoingMessage{sender, body, wait, outcome.msg_id, request.re});
  keep_receipt(home, outcome);
  const SendReceipt::Status status = outcome.receipt.status;
  if (!outcome.receipt.route.machine.empty()) {
    // Another machine's: its transport waited as long as asked, and its
    // receipt says how far the message came.
    if (wait && status == SendReceipt::Status::read) outcome.wait = ShownWait{ShownWait::State::shown, {}};
    if (wait && status == SendReceipt::Status::queued) outcome.wait = ShownWait{ShownWait::State::queued, {}};
    if (request.wait_reply && (status == SendReceipt::Status::read || status == SendReceipt::Status::queued)) {
      outcome.reply = ReplyWait{ReplyWait::State::unknown, {},
                                "an answer from another machine is not followed from here"};
    }
    return outcome;
  }
  if (status != SendReceipt::Status::read && status != SendReceipt::Status::queued) return outcome;

  // The id the transport took the address for ("web" for web@<this machine>).
  const std::string& id = outcome.receipt.route.recipient.empty() ? recipient : outcome.receipt.route.recipient;
  const Perch perch = home.perch(id);
  const SentMessage sent{perch.dir, last_row.value_or(0), outcome.receipt, sender, body};
  outcome.spool_file = path_text(perch.spool);
  if (status == SendReceipt::Status::read && last_row) outcome.taken = what_the_listener_did(sent);
  if (status == SendReceipt::Status::queued) {
    if (auto claim = claim_of(recipient);
        claim && claim_ended(*claim, [](std::uint32_t pid) { return platform::process_alive(pid); })) {
      outcome.ended_session = std::move(claim);
    }
  }
  if (!wait && !request.wait_reply) return outcome;
  if (hidden_from_session(id, sender, body)) {
    // Delivered, and never to be written to the session's output: waiting
    // would end in a "shown" (or an answer) that is not true.
    outcome.hidden = true;
    return outcome;
  }
  const Pause sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  if (wait) outcome.wait = wait_until_shown(sent, *wait, sleep);
  if (request.wait_reply) outcome.reply = wait_for_reply(home, outcome.msg_id, sent, *request.wait_reply, sleep);
  return outcome;
}

}  // namespace tandrel
