// What `vesk send` does with one message: notes the recipient's spool,
// reserves the message's id in the home's history (history.h), sends (by
// the first transport of transport_table.h that resolves the address) with
// that id, writes the receipt into the history, tells whether a listener
// that read the message showed it or queued it because its session is busy,
// and, when asked, waits until the session was shown it (send_wait.h) or
// until it was answered (reply_wait.h). The command only words the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/records/session_claims.h"
#include "common/wire/transport.h"
#include "vesk/sending/reply_wait.h"
#include "vesk/sending/send_wait.h"

namespace tandrel {

// What a send does with an id that nothing is known of: refuse it (most
// likely a typo), or queue the message for a listener that starts later.
enum class UnknownRecipient { refuse, queue };

struct SendRequest {
  std::string recipient;
  std::string sender;  // empty: none
  std::string body;
  std::string re;  // the id of the message it answers; empty for none
  // Wait up to this long until the session was shown it.
  std::optional<std::chrono::milliseconds> wait;
  // Wait up to this long for its answer (reply_wait.h).
  std::optional<std::chrono::milliseconds> wait_reply;
  UnknownRecipient unknown = UnknownRecipient::refuse;
};

struct SendOutcome {
  SendReceipt receipt;
  // The message's id (message_id.h), once it has one; empty when it was
  // refused before it got one.
  std::string msg_id;
  // The history could not keep it (the message went all the same, with an
  // id drawn without the history's check): why.
  std::optional<std::string> history_fault;
  // read: what the listener did with it, as the spool tells.
  TakenBy taken = TakenBy::unknown;
  // Nothing was sent: the spool could not be read before sending, which a
  // wait needs. The reason.
  std::optional<std::string> not_sent;
  // A wait was asked for and the message was sent: how it ended.
  std::optional<ShownWait> wait;
  // A wait for the answer was asked for and the message was sent: how it
  // ended.
  std::optional<ReplyWait> reply;
  // The spool the message may wait in (the recipient's perch).
  std::string spool_file;
  // The session is kept from this message (another sender's working-perch
  // notice): it is never shown, so no wait is made.
  bool hidden = false;
  // queued: the recipient's id belongs to an assistant session that has
  // ended; the message waits for that conversation, and is shown to it if it
  // is resumed.
  std::optional<SessionClaim> ended_session;
  // refused: nothing is known of the recipient's id here (recipient_check.h);
  // the known ids closest to it.
  bool unknown_recipient = false;
  std::vector<std::string> did_you_mean;
};

// Sends the request's message. Refused before anything is looked at or
// made: a message no listener would take (refusal_of), an empty one, and one
// from a listener to its own id; and, unless told to queue, one to an id of
// this home that nothing is known of. With a wait, waits up to that long
// until the session was shown the message, or answered it; the wait's pause
// is a sleep.
SendOutcome send_message(const SendRequest& request);
SendOutcome send_message(const std::string& recipient, const std::string& sender, const std::string& body,
                         std::optional<std::chrono::milliseconds> wait,
                         UnknownRecipient unknown = UnknownRecipient::refuse);

}  // namespace tandrel
