// The message spool: a small SQLite queue of text messages for one agent,
// spool.db in a directory the caller names (in practice the recipient's
// perch), with a .has-messages flag file beside it that a successful enqueue
// creates.
//
// Every operation opens its own connection and closes it before returning; no
// state is kept between calls. Several processes share one spool through
// SQLite's write-ahead log; a statement that meets another connection's lock
// waits up to 5 s. A row is pending while it is neither delivered nor
// deferred, and expired once created_at + ttl_seconds < now (ttl_seconds > 0);
// expired rows are deleted by the purge that drains and listings run first.
// "Now" is now_secs(); a clock before 1970 throws FatalError.
//
// Errors are the database's message text (or the OS's, when the directory
// cannot be created). Rows whose columns do not hold the expected types are
// skipped silently.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout.h"
#include "common/sqlite_db.h"

namespace tandrel {

struct SpooledMessage {
  std::string from_id;  // empty: no sender
  std::string body;
  std::int64_t created_at = 0;  // epoch seconds
  bool operator==(const SpooledMessage&) const = default;
};

struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const SpoolRow&) const = default;
};

// Queues a message that never expires and raises the flag file; the result
// is the new row's id. The flag is best effort; the message is queued whether
// or not it could be written.
std::expected<std::int64_t, std::string> enqueue_message(const std::filesystem::path& dir, std::string_view from_id,
                                                         std::string_view body);

// Work done inside an enqueue's transaction after its inserts, on the same
// connection: an error rolls the whole enqueue back.
using InSameTransaction = std::function<std::expected<void, std::string>(sqlite::Database&)>;

// Queues several messages from one sender in one transaction: all of them or,
// on an error, none. Raises the flag as enqueue_message does. Runs also, when
// given, before the commit.
std::expected<void, std::string> enqueue_messages(const std::filesystem::path& dir, std::string_view from_id,
                                                  const std::vector<std::string>& bodies,
                                                  const InSameTransaction& also = nullptr);

// The flag of one spool directory, a doorbell for the spool's one consumer:
// every enqueue raises it only after its rows are committed, so a consumer
// that takes it down before it drains misses nothing. Touches metadata only.
// The path is built once, since a consumer looks at every iteration.
class SpoolFlag {
 public:
  explicit SpoolFlag(const std::filesystem::path& dir);
  // Takes the flag down and says whether it was up; a failure counts as "up".
  bool take_down() const;
  // Raises it (again, after a drain that failed, say). Errors ignored.
  void raise() const;

 private:
  std::filesystem::path file_;
};

// Hands out every pending live row in queue order, each framed with
// frame_reply_to, and marks them delivered. The marks are all-or-nothing: on
// an error no row is marked and every row stays pending.
std::expected<std::vector<std::string>, std::string> drain_messages(const std::filesystem::path& dir);

// As drain_messages, with sender, body and creation time left apart.
std::expected<std::vector<SpooledMessage>, std::string> drain_messages_detailed(const std::filesystem::path& dir);

// A drain in two steps for a reader that must lose nothing: read_pending
// hands out every pending live row in queue order and marks nothing; once the
// rows are shown, mark_delivered marks exactly those. A crash in between
// leaves them pending, so they are shown again: at least once, never lost.
struct PendingMessage {
  std::int64_t id = 0;
  SpooledMessage message;
  bool operator==(const PendingMessage&) const = default;
};
// A pending row that cannot be handed out as text (its sender or body is not
// UTF-8, say). It is named so that it can be reported, and stays pending.
struct UnreadableRow {
  std::int64_t id = 0;
  std::string reason;  // "its body is not UTF-8 text"
  bool operator==(const UnreadableRow&) const = default;
};
struct PendingRows {
  std::vector<PendingMessage> messages;
  std::vector<UnreadableRow> unreadable;
};
std::expected<PendingRows, std::string> read_pending(const std::filesystem::path& dir);

// Purges expired rows and marks the given rows delivered, all in one
// transaction. Nothing to mark opens nothing.
std::expected<void, std::string> mark_delivered(const std::filesystem::path& dir, const std::vector<std::int64_t>& ids);

// The number of pending live rows. Neither purges nor marks.
std::expected<std::int64_t, std::string> count_pending(const std::filesystem::path& dir);

// Every undelivered live row, deferred ones included, in queue order. Marks
// nothing.
std::expected<std::vector<SpoolRow>, std::string> list_undelivered(const std::filesystem::path& dir);

// Deletes the expired rows, delivered or not, on an open spool connection.
std::expected<void, std::string> purge_expired(sqlite::Database& db);

// "__REPLY_TO__:" + from_id + "\n" + body, or the body alone when from_id is
// empty.
std::string frame_reply_to(std::string_view from_id, std::string_view body);

struct ReplyTo {
  std::string from_id;
  std::string body;
  bool operator==(const ReplyTo&) const = default;
};

// The inverse of frame_reply_to, tolerant of any text: without the prefix and
// a line feed after it the whole text is the body. Every trailing line feed
// of the body is dropped.
ReplyTo split_reply_to(std::string_view text);
// The same, reusing the text's own storage for the body: a large message is
// not copied.
ReplyTo split_reply_to_in_place(std::string&& text);

// Queues messages of any senders in one transaction: all of them or, on an
// error, none. Raises the flag as enqueue_message does.
std::expected<void, std::string> enqueue_all(const std::filesystem::path& dir, const std::vector<ReplyTo>& messages);

}  // namespace tandrel
