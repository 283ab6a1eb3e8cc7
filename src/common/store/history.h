// The message history of a home: HOME/history.db, one SQLite database of
// the messages its senders sent and its listeners showed, each under its id
// (message_id.h), with what became of it, kept for a while and searchable.
//
// Who writes what, so that no state says more than was seen:
//   - a sender (vesk send, reply, ask) reserves the message's id before it
//     sends (reserve_message), then writes the receipt its transport gave
//     (record_receipt: "read" by the recipient's listener, or "queued" in its
//     spool), or takes the reservation back when nobody holds the message;
//   - a listener, once it has written a message's record to its session,
//     records it as shown (record_shown), adding the message when no sender
//     reserved it (one that came without an id, or whose sender's history
//     write failed);
//   - a message is answered once a message of its recipient names it as
//     the one it answers (its re): that is read, never written.
// A message's last state is the furthest of these that was seen: answered,
// then shown, then read, then queued, then sent (reserved, no receipt yet).
//
// Texts are indexed by SQLite's full-text index (FTS5, trigram tokens, case
// kept), so that a search for a piece of text of three characters or more
// looks only at the messages holding it; a shorter one reads every text.
// Rows older than the retention (7 days unless the home's settings.json says
// otherwise: {"history_days": 30}) are pruned by listeners, off their loop.
//
// Writes open a connection for the call (write-ahead log, SQLite's 5 s busy
// timeout; a listener keeps one open: KeptHistory) and make the database and its table when needed; the file is
// private to the user, as every database of the home. Reads go through
// read_unchanged: they create, migrate and change nothing, and a home
// without a history reads as one without messages. Errors carry SQLite's code
// and message (sqlite_error.h).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tandrel {

// What a message's sender was told; none before its transport answered.
enum class SendState { none, read, queued };

struct HistoryMessage {
  std::string msg_id;
  std::string from_id;  // empty: no sender
  std::string to_id;
  std::string body;
  std::string re;  // the id of the message it answers; empty for none
  std::int64_t sent_at = 0;  // epoch seconds: sent, or shown for one no sender reserved
  SendState receipt = SendState::none;
  std::optional<std::int64_t> shown_at;
  // Read, never written: the first message from to_id that answers it.
  std::string answered_by;
  std::optional<std::int64_t> answered_at;
  bool operator==(const HistoryMessage&) const = default;
};

enum class MessageState { sent, queued, read, shown, answered };

// The furthest state a message was seen in.
MessageState last_state(const HistoryMessage& message);

// "sent", "queued", "read by the listener", "shown to the session",
// "answered": the words a receipt says.
std::string_view state_words(MessageState state);
// "sent", "queued", "read", "shown", "answered": the same for tools.
std::string_view state_name(MessageState state);

// ---- Writes ----

// Keeps message under an id drawn afresh (message.msg_id is ignored), drawn
// again while the history holds it already; the result is the id. sent_at
// is now.
platform::Result<std::string> reserve_message(const std::filesystem::path& file, HistoryMessage message,
                                              std::int64_t now);

// Writes the receipt a reserved message's sender was given. No such message
// is not an error.
platform::Result<void> record_receipt(const std::filesystem::path& file, std::string_view msg_id, SendState receipt);

// Takes a reservation back: the message was not sent, or nobody holds it.
platform::Result<void> forget_message(const std::filesystem::path& file, std::string_view msg_id);

// Records each message (msg_id, from_id, to_id, re, body) as shown at now,
// in one transaction. A message the history holds from the same sender to
// the same recipient keeps its row and gains the time it was first shown; a
// message it does not hold is added, sent_at = now; one whose id the history
// holds for another message is left out.
platform::Result<void> record_shown(const std::filesystem::path& file, const std::vector<HistoryMessage>& shown,
                                    std::int64_t now);

// Deletes every message whose last time (shown, else sent) is before
// `before`; the result is how many. Nothing is created for a home without a
// history.
platform::Result<std::int64_t> prune_history(const std::filesystem::path& file, std::int64_t before);

// A connection to a history kept open for the writes of one thread (a
// listener's, for as long as it runs), instead of one opened and closed for
// each: what record_shown and prune_history do, on it. It is opened afresh
// when the file or its log was removed, replaced or left without its log by
// someone else since the last write (database_files.h), and after a write on
// it failed.
//
// Its commits are not made durable one by one (SQLite's synchronous=NORMAL
// in write-ahead-log mode): a power cut may take back the last of them,
// never break the file. A row lost so is a lost log line, not a lost
// message: the message was shown, and the spool is where a message is kept
// until then.
//
// Thread safety: one thread at a time.
class KeptHistory {
 public:
  explicit KeptHistory(std::filesystem::path file);
  ~KeptHistory();
  KeptHistory(const KeptHistory&) = delete;
  KeptHistory& operator=(const KeptHistory&) = delete;

  platform::Result<void> record_shown(const std::vector<HistoryMessage>& shown, std::int64_t now);
  // Nothing is created for a home without a history.
  platform::Result<std::int64_t> prune(std::int64_t before);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// How long messages are kept, from the text of the home's settings.json: its
// "history_days", a whole number of days from 0 (a message is kept until the
// next prune) to 36600; 7 days without the file, without the member, or when
// either is not what it should be.
std::chrono::seconds history_retention(const std::optional<std::string>& settings_text);
// The same from the settings file itself.
std::chrono::seconds history_retention_in(const std::filesystem::path& settings_file);

// ---- Reads ----

struct HistoryQuery {
  // Only this message and the messages that answer it.
  std::optional<std::string> thread_of;
  // Only messages sent or shown at or after this epoch second.
  std::optional<std::int64_t> since;
  // Only messages whose text holds this, byte for byte.
  std::optional<std::string> grep;
  // Only messages from or to this listener.
  std::optional<std::string> involving;
  // Only the last this many of the messages that match (the newest).
  std::optional<std::size_t> last;
};

// The messages that match, in the order the history took them in.
platform::Result<std::vector<HistoryMessage>> read_history(const std::filesystem::path& file,
                                                           const HistoryQuery& query);

// One message by its id; nullopt when the history does not hold it.
platform::Result<std::optional<HistoryMessage>> find_message(const std::filesystem::path& file,
                                                             std::string_view msg_id);

}  // namespace tandrel
