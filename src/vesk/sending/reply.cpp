/*
 * Finds who sent a message and sends the answer there. The lookup goes from the form of the id to
 * the history and then to the replier's spool. When it yields no sender it ends in a refusal,
 * which is handed on before anything is sent.
 */
#include "vesk/sending/reply.h"

#include <fmt/format.h>

#include "common/base/message_id.h"
#include "common/base/utf8.h"
#include "common/layout/home.h"
#include "common/store/history.h"
#include "common/store/spool_marks.h"
#include "common/store/sqlite_error.h"

namespace tandrel {

std::expected<std::string, ReplyRefusal> sender_to_answer(const Home& home, const std::string& msg_id,
                                                          const std::string& replier) {
  using Kind = ReplyRefusal::Kind;
  if (!is_message_id(msg_id)) {
    return std::unexpected(ReplyRefusal{
        Kind::not_an_id, fmt::format("'{}' is no message id (seven letters and digits, as 'k3v9x2m')", msg_id)});
  }
  std::optional<std::string> sender;
  const auto found = find_message(home.history(), msg_id);
  if (!found) {
    return std::unexpected(
        ReplyRefusal{Kind::unreadable, "cannot read the history: " + sqlite::error_text(found.error())});
  }
  // The outer value says that the history was read, the inner one that it holds the message; a row
  // found there settles the matter, even with an empty sender.
  if (*found) {
    sender = (*found)->from_id;
  } else if (!replier.empty()) {
    // A spool that cannot be read counts as not holding the message, so the refusal is then
    // unknown.
    if (const auto queued = spool_sender_of(home.perch(replier).dir, msg_id); queued && *queued) sender = **queued;
  }
  if (!sender) {
    return std::unexpected(
        ReplyRefusal{Kind::unknown, fmt::format("no message {} is known in {}", msg_id, path_text(home.dir))});
  }
  if (sender->empty()) {
    return std::unexpected(ReplyRefusal{Kind::no_sender, fmt::format("message {} came without a sender", msg_id)});
  }
  return *sender;
}

ReplyOutcome reply_to_message(const std::string& msg_id, const std::string& sender, const std::string& body,
                              std::optional<std::chrono::milliseconds> wait) {
  ReplyOutcome outcome;
  const std::optional<Home> home = existing_home();
  if (!home && is_message_id(msg_id)) {
    outcome.refused = ReplyRefusal{ReplyRefusal::Kind::unknown, fmt::format("no message {} is known", msg_id)};
    return outcome;
  }
  // An empty Home gets this far only with a malformed id, which is refused before the home is
  // used.
  auto to = sender_to_answer(home.value_or(Home{}), msg_id, sender);
  if (!to) {
    outcome.refused = std::move(to.error());
    return outcome;
  }
  outcome.to = std::move(*to);
  // Queues even for an id that nothing is known of, which send_message refuses by default.
  outcome.sent = send_message(SendRequest{outcome.to, sender, body, msg_id, wait, std::nullopt, UnknownRecipient::queue});
  return outcome;
}

}  // namespace tandrel
