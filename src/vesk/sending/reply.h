// Answering a message: `vesk reply <id> <text>` sends the text to the sender
// of the message with that id, naming it as the message it answers (re), so
// that the record the sender's session is shown says which message it
// answers, and the message counts as answered (history.h).
//
// The message is looked up in the home's history, and else in the spool of
// the replier's own listener (which keeps every message it queued, ids
// included).
//
// Thread safety: may be called from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "common/layout/layout.h"
#include "vesk/sending/send_message.h"

namespace tandrel {

// Why a message cannot be answered.
struct ReplyRefusal {
  enum class Kind {
    not_an_id,   // the text is no message id (message_id.h)
    unknown,     // neither the history nor the replier's spool holds it
    no_sender,   // it came without a sender: nobody to answer
    unreadable,  // the history could not be read
  };
  Kind kind = Kind::unknown;
  std::string text;  // for people: "no message k3v9x2m is known in /home/me/.local/share/tandrel"
};

// The sender of the message with this id, who a reply goes to; replier is
// the id of the listener the reply is sent from (empty: none).
std::expected<std::string, ReplyRefusal> sender_to_answer(const Home& home, const std::string& msg_id,
                                                          const std::string& replier);

struct ReplyOutcome {
  std::optional<ReplyRefusal> refused;  // set: nothing was sent
  std::string to;                       // the answered message's sender
  SendOutcome sent;                     // the reply, when it was sent
};

// Sends body from sender as the answer to the message msg_id. With wait, as
// send_message's.
ReplyOutcome reply_to_message(const std::string& msg_id, const std::string& sender, const std::string& body,
                              std::optional<std::chrono::milliseconds> wait = std::nullopt);

}  // namespace tandrel
