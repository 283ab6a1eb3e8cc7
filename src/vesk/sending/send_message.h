// What `vesk send` does with one message: notes the recipient's spool, sends
// (by the first transport of transport_table.h that resolves the address),
// tells whether a listener that read the message showed it or queued it
// because its session is busy, and, when asked, waits until the session was
// shown it (send_wait.h). The command only words the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/wire/transport.h"
#include "vesk/sending/send_wait.h"

namespace tandrel {

struct SendOutcome {
  SendReceipt receipt;
  // read: what the listener did with it, as the spool tells.
  TakenBy taken = TakenBy::unknown;
  // Nothing was sent: the spool could not be read before sending, which a
  // wait needs. The reason.
  std::optional<std::string> not_sent;
  // A wait was asked for and the message was sent: how it ended.
  std::optional<ShownWait> wait;
  // The spool the message may wait in (the recipient's perch).
  std::string spool_file;
  // The session is kept from this message (another sender's working-perch
  // notice): it is never shown, so no wait is made.
  bool hidden = false;
};

// Sends body from sender to recipient. With wait, waits up to that long
// until the session was shown the message; the wait's pause is a sleep.
SendOutcome send_message(const std::string& recipient, const std::string& sender, const std::string& body,
                         std::optional<std::chrono::milliseconds> wait);

}  // namespace tandrel
