// What a send's outcome says, in the words that `vesk send` prints and that
// the MCP tool `send` gives the model: one wording for both, so that a
// receipt reads the same however the message was sent.
#pragma once

#include <string>

#include "vesk/sending/send_message.h"

namespace tandrel {

struct ReceiptText {
  enum class Kind {
    delivered,  // read by the recipient's listener, or queued in its spool
    refused,    // not sent: no listener would take the message
    failed,     // not delivered, or (for a wait) not sent
    held,       // on its way to another machine: in this machine's outbox, or the stream for that machine
  };
  Kind kind = Kind::failed;
  // One line without its line feed: "message k3v9x2m read by the listener
  // of web" (a delivered message is named by its id), "not delivered to web:
  // <reason>".
  std::string text;
};

// The receipt of the send itself; a wait's end is worded by its caller.
ReceiptText receipt_text(const std::string& recipient, const SendOutcome& outcome);

// How the lines name the recipient: as given, or, for a listener of another
// machine, "web on devbox".
std::string recipient_named(const std::string& recipient, const SendOutcome& outcome);

}  // namespace tandrel
