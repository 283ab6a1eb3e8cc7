// The message spool: a small SQLite queue of text messages for one agent,
// spool.db in a directory the caller names (in practice the recipient's
// perch), with a .has-messages flag file beside it that a successful enqueue
// creates.
//
// A Spool is one connection to one spool, with the schema brought up to date
// when it opens; every query of the messages table lives in this unit, the
// read-only ones of the commands that only look (spool_reads) included. The
// free functions open a Spool for one operation and close it before they
// return, unless the calling thread keeps that spool open (KeptSpool); no
// other state is kept between calls. Several processes share one spool
// through SQLite's write-ahead log; a statement that meets another
// connection's lock waits up to 5 s. A row is pending while it is neither
// delivered nor deferred, and expired once created_at + ttl_seconds < now
// (ttl_seconds > 0); expired rows are deleted by the purge that marks and
// listings run first. "Now" is given by the caller, in epoch seconds.
//
// Every row holds its kind (event.h), written by whoever queued it: a row is
// shown as what its writer said it is, never as what its text looks like. A
// row written before rows carried their kind reads as unknown.
//
// Errors carry SQLite's code and message (sqlite_error.h), or the OS's code
// when the directory cannot be created. Rows whose columns do not hold the
// expected types are skipped silently.
//
// Thread safety: one Spool belongs to one thread at a time; the free
// functions may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout/layout.h"
#include "common/store/event.h"
#include "common/store/spool_row.h"
#include "common/store/sqlite_db.h"
#include "platform/error.h"

namespace tandrel {

// A pending row that cannot be handed out as text (its sender or body is not
// UTF-8, say). It is named so that it can be reported, and stays pending.
struct UnreadableRow {
  std::int64_t id = 0;
  std::string reason;  // "its body is not UTF-8 text"
  bool operator==(const UnreadableRow&) const = default;
};
// A pending row as the listener reads it to show it: the event it holds.
struct PendingRow {
  std::int64_t id = 0;  // the queue order
  std::int64_t created_at = 0;
  Event event;
  bool operator==(const PendingRow&) const = default;
};
struct PendingRows {
  std::vector<PendingRow> messages;
  std::vector<UnreadableRow> unreadable;
};

// A part of the pending rows: those with ids after after_id and up to
// up_to_id.
struct PendingWindow {
  std::int64_t after_id = 0;
  std::int64_t up_to_id = 0;
  std::size_t most_rows = 0;
  std::size_t most_bytes = 0;
};

// A pending row seen where SQLite holds it.
struct PendingRowView {
  std::int64_t id = 0;
  std::string_view from_id;
  std::string_view body;
};

// Whether a row has been marked delivered (shown, for a listener's spool).
struct SpoolRowMark {
  std::int64_t id = 0;
  bool delivered = false;
  bool operator==(const SpoolRowMark&) const = default;
};

struct ReplyTo {
  std::string from_id;
  std::string body;
  bool operator==(const ReplyTo&) const = default;
};

// Work done inside an enqueue's transaction after its inserts, on the same
// connection: an error rolls the whole enqueue back.
using InSameTransaction = std::function<platform::Result<void>(sqlite::Database&)>;

class Spool {
 public:
  // Opens the spool of a directory, creating the directory, the file and the
  // table as needed, and migrates a table older than the current schema (a
  // migration that cannot be made fails the open). A newer schema, written
  // by a later listener, is used as it stands.
  static platform::Result<Spool> open(const std::filesystem::path& dir);

  // Queues an event that never expires; the result is the new row's id.
  platform::Result<std::int64_t> enqueue(const Event& event, std::int64_t now);

  // Queues events of any senders in one transaction, then runs also (when
  // given) before the commit: all of it or, on an error, none.
  platform::Result<void> enqueue_all(const std::vector<Event>& events, std::int64_t now,
                                     const InSameTransaction& also = nullptr);

  // Every pending live row in queue order; marks nothing. Expired rows are
  // left out here and purged by the mark that follows.
  platform::Result<PendingRows> read_pending(std::int64_t now);

  // Part of that, for a reader that takes a long queue a part at a time:
  // the pending live rows whose ids are in window, in queue order, at most
  // window.most_rows of them, and no more once window.most_bytes of text
  // have been read (one row at least).
  platform::Result<PendingRows> read_pending(std::int64_t now, const PendingWindow& window);

  // Each pending live row in queue order as visit_row sees it, its texts
  // viewed where SQLite holds them (for the call alone), or as visit_unreadable
  // sees it when it cannot be read as text; nothing is kept or marked. For
  // knowing what a drain will show before it shows a part of it.
  platform::Result<void> visit_pending(std::int64_t now, const std::function<void(const PendingRowView&)>& visit_row,
                                       const std::function<void(const UnreadableRow&)>& visit_unreadable);

  // Purges expired rows and marks the given rows delivered, all in one
  // transaction.
  platform::Result<void> mark_delivered(const std::vector<std::int64_t>& ids, std::int64_t now);

  // The number of pending live rows. Neither purges nor marks.
  platform::Result<std::int64_t> count_pending(std::int64_t now);

  // Purges, then every undelivered live row, deferred ones included, in
  // queue order. Marks nothing.
  platform::Result<std::vector<SpoolRow>> list_undelivered(std::int64_t now);

  // Deletes the expired rows, delivered or not.
  platform::Result<void> purge_expired(std::int64_t now);

  sqlite::Database& database() { return db_; }

 private:
  explicit Spool(sqlite::Database db) : db_(std::move(db)) {}

  sqlite::Database db_;
};

// Keeps the spool of a directory open on the thread that makes it, while it
// lives: the free functions that this thread calls for that directory (the
// same path) use the one connection instead of opening one each, as a
// listener does with its own spool at every alarm and every message it
// queues or shows. The connection is opened again when the spool file was
// removed or replaced meanwhile, and after an operation on it failed. Other
// threads, and other directories, open as before.
//
// Thread safety: made and destroyed on one thread; holders on one thread nest.
class KeptSpool {
 public:
  explicit KeptSpool(std::filesystem::path dir);
  ~KeptSpool();
  KeptSpool(const KeptSpool&) = delete;
  KeptSpool& operator=(const KeptSpool&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Runs operation on the database of dir's spool, opened as Spool::open does
// (or the one this thread keeps open): for queries of tables that live beside
// the messages.
platform::Result<void> with_spool_database(const std::filesystem::path& dir,
                                           const std::function<platform::Result<void>(sqlite::Database&)>& operation);

// Queues an event that never expires and raises the flag file; the result is
// the new row's id. The flag is best effort; the event is queued whether or
// not it could be written.
platform::Result<std::int64_t> enqueue_event(const std::filesystem::path& dir, const Event& event, std::int64_t now);

// enqueue_event of a message from from_id.
platform::Result<std::int64_t> enqueue_message(const std::filesystem::path& dir, std::string_view from_id,
                                               std::string_view body, std::int64_t now);

// Spool::enqueue_all on a spool opened for the purpose; on success raises the
// flag as enqueue_event does. Nothing to queue opens nothing.
platform::Result<void> enqueue_all(const std::filesystem::path& dir, const std::vector<Event>& events,
                                   std::int64_t now, const InSameTransaction& also = nullptr);

// A drain in two steps for a reader that must lose nothing: read_pending
// hands out every pending live row in queue order and marks nothing; once the
// rows are shown, mark_delivered marks exactly those. A crash in between
// leaves them pending, so they are shown again: at least once, never lost.
platform::Result<PendingRows> read_pending(const std::filesystem::path& dir, std::int64_t now);
// The window's part of the pending rows, and every pending row visited, on a
// spool opened for the purpose (see Spool).
platform::Result<PendingRows> read_pending(const std::filesystem::path& dir, std::int64_t now,
                                           const PendingWindow& window);
platform::Result<void> visit_pending(const std::filesystem::path& dir, std::int64_t now,
                                     const std::function<void(const PendingRowView&)>& visit_row,
                                     const std::function<void(const UnreadableRow&)>& visit_unreadable);
// Nothing to mark opens nothing.
platform::Result<void> mark_delivered(const std::filesystem::path& dir, const std::vector<std::int64_t>& ids,
                                      std::int64_t now);

// Spool::count_pending and Spool::list_undelivered, on a spool opened for the
// purpose.
platform::Result<std::int64_t> count_pending(const std::filesystem::path& dir, std::int64_t now);
platform::Result<std::vector<SpoolRow>> list_undelivered(const std::filesystem::path& dir, std::int64_t now);

// Queries for a read-only connection to a spool file (read_unchanged's): they
// create, migrate and purge nothing, and a file without the table reads as
// holding no rows.
namespace spool_reads {

// Every undelivered row that is live at now, deferred ones included, in
// queue order: what list_undelivered shows, without its purge. A table made
// before the delivered and deferred columns existed counts every row as
// undelivered. Text that is not UTF-8 is shown with U+FFFD.
platform::Result<std::vector<SpoolRow>> undelivered(sqlite::Database& db, std::int64_t now);

// The highest row id, 0 when there are no rows.
platform::Result<std::int64_t> last_row_id(sqlite::Database& db);

// The rows above after_id whose sender and body are exactly these, in id
// order, with their marks.
platform::Result<std::vector<SpoolRowMark>> rows_holding(sqlite::Database& db, std::int64_t after_id,
                                                   std::string_view from_id, std::string_view body);

// The marks of the rows from first to last that are still there, in id
// order: one query however many rows (a watcher of many rows of one spool).
platform::Result<std::vector<SpoolRowMark>> marks_between(sqlite::Database& db, std::int64_t first, std::int64_t last);

// The marks of those of the given rows that are still there, in the order
// given; a row that is gone is left out.
platform::Result<std::vector<SpoolRowMark>> row_marks(sqlite::Database& db, const std::vector<std::int64_t>& ids);

// The sender of the first message row that holds this id; nullopt when none
// does (or the spool is older than message ids).
platform::Result<std::optional<std::string>> sender_of_message(sqlite::Database& db, std::string_view msg_id);

}  // namespace spool_reads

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

// The event a pending row holds, as the session is shown it: a message (or
// a row of unknown kind) through the reply-to framing, as a message from the
// endpoint is, without copying its body; an alarm or a forwarded record as
// it was queued. A message queued without an id gets one here, as one that
// arrives without one does.
Event shown_event(PendingRow&& row);

// "__REPLY_TO__:" + from_id + "\n" + body, or the body alone when from_id is
// empty.
std::string frame_reply_to(std::string_view from_id, std::string_view body);

// The inverse of frame_reply_to, tolerant of any text: without the prefix and
// a line feed after it the whole text is the body. Every trailing line feed
// of the body is dropped.
ReplyTo split_reply_to(std::string_view text);
// The same, reusing the text's own storage for the body: a large message is
// not copied.
ReplyTo split_reply_to_in_place(std::string&& text);

}  // namespace tandrel
