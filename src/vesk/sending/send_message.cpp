#include "vesk/sending/send_message.h"

#include <thread>

#include "common/base/utf8.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/store/spool_marks.h"
#include "common/store/sqlite_error.h"
#include "common/wire/transport.h"
#include "vesk/output/event_record.h"
#include "vesk/sending/transport_table.h"

namespace tandrel {

SendOutcome send_message(const std::string& recipient, const std::string& sender, const std::string& body,
                         std::optional<std::chrono::milliseconds> wait) {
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
  outcome.receipt = send_through(home, recipient, sender, body);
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
