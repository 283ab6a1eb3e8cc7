#include "common/store/spool.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/base/file_meta.h"
#include "common/base/message_id.h"
#include "common/store/database_files.h"
#include "platform/files.h"

namespace tandrel {

using platform::Result;

namespace {

constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";

// The schema version a spool is brought to (PRAGMA user_version). Files from
// before versioning read 0, whether or not their table has delivered and
// deferred yet. Version 2 gave each row its kind, a message's id and the id
// it answers, and an alarm's fields.
constexpr std::int64_t kSpoolSchemaVersion = 2;

Result<std::int64_t> schema_version(sqlite::Database& db) {
  TRY_VALUE(statement, db.prepare("PRAGMA user_version"));
  TRY_VALUE(has_row, statement.step());
  return has_row ? statement.column_integer(0).value_or(0) : 0;
}

// Brings a table from before versioning up to version 1: adds the columns it
// may lack (0 in every old row). An ALTER fails on a table that has the
// column already; that is what it should be.
void migrate_unversioned(sqlite::Database& db) {
  (void)db.exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db.exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
}

// Version 1 to 2: the columns of an event's kind and fields. Old rows hold
// NULL there, which reads as a row of unknown kind. A column that is there
// already (a table copied by hand, say) stays; the migration fails only when
// one is still missing after it.
Result<void> migrate_to_kinds(sqlite::Database& db) {
  (void)db.exec("ALTER TABLE messages ADD COLUMN kind TEXT");
  (void)db.exec("ALTER TABLE messages ADD COLUMN msg_id TEXT");
  (void)db.exec("ALTER TABLE messages ADD COLUMN re TEXT");
  (void)db.exec("ALTER TABLE messages ADD COLUMN alarm_target TEXT");
  (void)db.exec("ALTER TABLE messages ADD COLUMN alarm_fired TEXT");
  (void)db.exec("ALTER TABLE messages ADD COLUMN alarm_text TEXT");
  TRY_VALUE(statement, db.prepare("SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name IN "
                                  "('kind', 'msg_id', 're', 'alarm_target', 'alarm_fired', 'alarm_text')"));
  TRY_VALUE(has_row, statement.step());
  if (!has_row || statement.column_integer(0) != 6) {
    return std::unexpected(platform::make_error(sqlite::Errc::error, "the spool's table could not gain its kinds"));
  }
  return {};
}

// Migrates under the write lock, so that two openers of one old file cannot
// interleave their steps; the version is read again under it, since another
// opener may have migrated meanwhile.
Result<void> migrate(sqlite::Database& db) {
  TRY_VALUE(transaction, sqlite::Transaction::begin(db));
  TRY_VALUE(version, schema_version(db));
  if (version >= kSpoolSchemaVersion) return {};
  if (version < 1) migrate_unversioned(db);
  TRY(migrate_to_kinds(db));
  static_assert(kSpoolSchemaVersion == 2, "the statement below records the current version");
  TRY(db.exec("PRAGMA user_version = 2"));
  return transaction.commit();
}

constexpr std::string_view kind_text(EventKind kind) {
  switch (kind) {
    case EventKind::message: return "message";
    case EventKind::alarm: return "alarm";
    case EventKind::record: return "record";
    case EventKind::unknown: break;
  }
  return "message";  // never written: a writer always knows what it queues
}

// A kind this listener does not know (a later one's) is shown as a message:
// only the kinds it knows may be shown as anything else.
EventKind kind_of(const std::optional<std::string>& text) {
  if (!text) return EventKind::unknown;
  if (*text == "alarm") return EventKind::alarm;
  if (*text == "record") return EventKind::record;
  return EventKind::message;
}

// A row of a selection of id, from_id, body, created_at (in this order)
// whose columns hold those types; nullopt otherwise.
std::optional<SpoolRow> row_of(const sqlite::Statement& row) {
  auto id = row.column_integer(0);
  auto from_id = row.column_text(1);
  auto body = row.column_text(2);
  auto created_at = row.column_integer(3);
  if (!id || !from_id || !body || !created_at) return std::nullopt;
  return SpoolRow{*id, std::move(*from_id), std::move(*body), *created_at};
}

// The same with the event's columns after them: kind, msg_id, re,
// alarm_target, alarm_fired, alarm_text. An alarm needs its fields as text;
// the other columns may be NULL.
std::optional<PendingRow> pending_row_of(const sqlite::Statement& row) {
  auto read = row_of(row);
  if (!read) return std::nullopt;
  PendingRow pending{read->id, read->created_at,
                     Event{kind_of(row.column_text(4)), std::move(read->from_id), std::move(read->body),
                           row.column_text(5).value_or(""), row.column_text(6).value_or(""), {}}};
  if (pending.event.kind == EventKind::alarm) {
    auto target = row.column_text(7);
    auto fired = row.column_text(8);
    auto text = row.column_text(9);
    if (!target || !fired || !text) return std::nullopt;
    pending.event.alarm = AlarmFields{std::move(*target), std::move(*fired), std::move(*text)};
  }
  return pending;
}

// Why a pending row that row_of refused cannot be handed out.
const char* unreadable_reason(const sqlite::Statement& row) {
  return !row.column_text(1)        ? "its sender is not UTF-8 text"
         : !row.column_text(2)      ? "its body is not UTF-8 text"
         : !row.column_integer(3)   ? "its time is not a number"
                                    : "its alarm is not UTF-8 text";
}

// Inserts one event; the statement is the same for every kind.
Result<std::int64_t> insert_event(sqlite::Database& db, const Event& event, std::int64_t now) {
  const std::int64_t ttl_seconds = 0;
  TRY_VALUE(insert, db.prepare("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, kind, msg_id, "
                               "re, alarm_target, alarm_fired, alarm_text) "
                               "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, ?8, ?9, ?10) RETURNING id"));
  TRY(insert.bind(1, event.from_id));
  // A body may be the largest message a listener takes: SQLite reads it
  // where it is (it builds the row from it once more in any case). The
  // caller's event outlives the statement.
  TRY(insert.bind_unowned(2, event.body));
  TRY(insert.bind(3, now));
  TRY(insert.bind(4, ttl_seconds));
  TRY(insert.bind(5, kind_text(event.kind)));
  TRY(insert.bind(6, event.msg_id));
  TRY(insert.bind(7, event.re));
  TRY(insert.bind(8, event.alarm.target_time));
  TRY(insert.bind(9, event.alarm.fired_time));
  TRY(insert.bind(10, event.alarm.text));
  // The row is committed only once the statement has run to its end.
  std::int64_t row_id = 0;
  TRY(insert.for_each_row([&](const sqlite::Statement& row) { row_id = row.column_integer(0).value_or(row_id); }));
  return row_id;
}

// The spools this thread keeps open, as a list from the innermost out
// (State::outer). A plain pointer: in the Windows build (mingw-w64) a
// thread-local object with a destructor, a vector here before, now and then
// crashed as a listener's thread ended.
thread_local KeptSpool::State* innermost_kept_spool = nullptr;

KeptSpool::State* kept_spool_of(const std::filesystem::path& dir);

// The result of operation on dir's spool: the one this thread keeps open, or
// one opened for it and closed before this returns.
template <typename Operation>
auto on_spool(const std::filesystem::path& dir, Operation operation) -> decltype(operation(std::declval<Spool&>()));

// The flag is a hint for whoever watches the directory; failing to raise it
// must not undo the queued messages.
void raise_flag(const std::filesystem::path& dir) {
  if (!metadata_readable(dir)) (void)platform::create_directories(dir, true);
  SpoolFlag(dir).raise();
}

}  // namespace

// ---- KeptSpool ----

struct KeptSpool::State {
  std::filesystem::path dir;
  State* outer = nullptr;  // the one kept before it on this thread
  std::optional<Spool> spool;
  DatabaseFiles left;  // the files as the last operation left them

  // The kept connection, opened again when its files were removed, replaced
  // or written by anyone else since: a connection that outlives its files
  // would keep what it writes where nobody reads it.
  Result<Spool*> use() {
    if (!spool || !DatabaseFiles::of(spool_file_of(dir)).unchanged_since(left)) {
      if (spool) spool->database().forgo_checkpoint_on_close();
      spool.reset();
      TRY_VALUE(opened, Spool::open(dir));
      spool.emplace(std::move(opened));
    }
    return &*spool;
  }
  void used() { left = DatabaseFiles::of(spool_file_of(dir)); }
};

KeptSpool::KeptSpool(std::filesystem::path dir) : state_(std::make_unique<State>()) {
  state_->dir = std::move(dir);
  state_->outer = innermost_kept_spool;
  innermost_kept_spool = state_.get();
}

KeptSpool::~KeptSpool() {
  for (State** link = &innermost_kept_spool; *link != nullptr; link = &(*link)->outer) {
    if (*link == state_.get()) {
      *link = state_->outer;
      break;
    }
  }
}

namespace {

KeptSpool::State* kept_spool_of(const std::filesystem::path& dir) {
  for (KeptSpool::State* kept = innermost_kept_spool; kept != nullptr; kept = kept->outer) {
    if (kept->dir == dir) return kept;
  }
  return nullptr;
}

template <typename Operation>
auto on_spool(const std::filesystem::path& dir, Operation operation) -> decltype(operation(std::declval<Spool&>())) {
  if (KeptSpool::State* kept = kept_spool_of(dir)) {
    TRY_VALUE(spool, kept->use());
    auto result = operation(*spool);
    // A connection that failed is not trusted with the next operation.
    if (!result) {
      kept->spool.reset();
    } else {
      kept->used();
    }
    return result;
  }
  TRY_VALUE(spool, Spool::open(dir));
  return operation(spool);
}

}  // namespace

Result<void> with_spool_database(const std::filesystem::path& dir,
                                 const std::function<Result<void>(sqlite::Database&)>& operation) {
  return on_spool(dir, [&](Spool& spool) { return operation(spool.database()); });
}

// ---- Spool ----

Result<Spool> Spool::open(const std::filesystem::path& dir) {
  if (!metadata_readable(dir)) {
    if (const auto created = platform::create_directories(dir, true); !created) {
      return std::unexpected(platform::Error{created.error().code, {}});
    }
  }
  TRY_VALUE(db, sqlite::open_shared(spool_file_of(dir)));
  // A connection lives for one operation, which reads a queue once from end
  // to end at most: a page cache of SQLite's default 2 MB would only hold
  // what is not read again (a drain of a long queue holds it for the
  // listener's whole life, as its memory's high mark).
  TRY(db.exec("PRAGMA cache_size = -256"));
  // CREATE TABLE takes the write lock even when the table exists; a look at
  // the schema first keeps the common open to readers' locks only.
  TRY_VALUE(exists, db.has_table("messages"));
  if (!exists) {
    // Made and marked current together: a second opener never sees the
    // table without its version.
    TRY_VALUE(transaction, sqlite::Transaction::begin(db));
    TRY(db.exec(
        "CREATE TABLE IF NOT EXISTS messages ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, "
        "created_at INTEGER NOT NULL, "
        "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
        "delivered INTEGER NOT NULL DEFAULT 0, "
        "deferred INTEGER NOT NULL DEFAULT 0, "
        "kind TEXT, msg_id TEXT, re TEXT, alarm_target TEXT, alarm_fired TEXT, alarm_text TEXT)"));
    TRY_VALUE(made_version, schema_version(db));
    if (made_version == 0) TRY(db.exec("PRAGMA user_version = 2"));
    TRY(transaction.commit());
  }
  TRY_VALUE(version, schema_version(db));
  if (version < kSpoolSchemaVersion) TRY(migrate(db));
  return Spool(std::move(db));
}

Result<std::int64_t> Spool::enqueue(const Event& event, std::int64_t now) { return insert_event(db_, event, now); }

Result<void> Spool::enqueue_all(const std::vector<Event>& events, std::int64_t now, const InSameTransaction& also) {
  TRY_VALUE(transaction, sqlite::Transaction::begin(db_));
  for (const Event& event : events) TRY(insert_event(db_, event, now));
  if (also) TRY(also(db_));
  return transaction.commit();
}

Result<PendingRows> Spool::read_pending(std::int64_t now) {
  TRY_VALUE(statement, db_.prepare("SELECT id, from_id, body, created_at, kind, msg_id, re, alarm_target, alarm_fired, "
                                   "alarm_text FROM messages "
                                   "WHERE delivered = 0 AND deferred = 0 "
                                   "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC"));
  TRY(statement.bind(1, now));
  PendingRows pending;
  TRY(statement.for_each_row([&](const sqlite::Statement& row) {
    if (auto message = pending_row_of(row)) {
      pending.messages.push_back(std::move(*message));
    } else if (const auto id = row.column_integer(0)) {
      pending.unreadable.push_back({*id, unreadable_reason(row)});
    }
  }));
  return pending;
}

Result<PendingRows> Spool::read_pending(std::int64_t now, const PendingWindow& window) {
  TRY_VALUE(statement, db_.prepare("SELECT id, from_id, body, created_at, kind, msg_id, re, alarm_target, alarm_fired, "
                                   "alarm_text FROM messages "
                                   "WHERE delivered = 0 AND deferred = 0 AND id > ?2 AND id <= ?3 "
                                   "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC LIMIT ?4"));
  TRY(statement.bind_all(now, window.after_id, window.up_to_id,
                         static_cast<std::int64_t>(std::max<std::size_t>(window.most_rows, 1))));
  PendingRows pending;
  std::size_t bytes = 0;
  for (;;) {
    TRY_VALUE(has_row, statement.step());
    if (!has_row || (bytes >= window.most_bytes && !(pending.messages.empty() && pending.unreadable.empty()))) break;
    if (auto message = pending_row_of(statement)) {
      bytes += message->event.body.size() + message->event.from_id.size();
      pending.messages.push_back(std::move(*message));
    } else if (const auto id = statement.column_integer(0)) {
      pending.unreadable.push_back({*id, unreadable_reason(statement)});
    }
  }
  return pending;
}

Result<void> Spool::visit_pending(std::int64_t now, const std::function<void(const PendingRowView&)>& visit_row,
                                  const std::function<void(const UnreadableRow&)>& visit_unreadable) {
  TRY_VALUE(statement, db_.prepare("SELECT id, from_id, body, created_at FROM messages "
                                   "WHERE delivered = 0 AND deferred = 0 "
                                   "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC"));
  TRY(statement.bind(1, now));
  return statement.for_each_row([&](const sqlite::Statement& row) {
    const auto id = row.column_integer(0);
    const auto from_id = row.column_text_view(1);
    const auto body = row.column_text_view(2);
    if (id && from_id && body && row.column_integer(3)) {
      visit_row(PendingRowView{*id, *from_id, *body});
    } else if (id) {
      visit_unreadable(UnreadableRow{*id, unreadable_reason(row)});
    }
  });
}

Result<void> Spool::mark_delivered(const std::vector<std::int64_t>& ids, std::int64_t now) {
  TRY_VALUE(transaction, sqlite::Transaction::begin(db_));
  TRY(purge_expired(now));
  for (const std::int64_t id : ids) TRY(db_.execute("UPDATE messages SET delivered = 1 WHERE id = ?1", id));
  return transaction.commit();
}

Result<std::int64_t> Spool::count_pending(std::int64_t now) {
  TRY_VALUE(statement, db_.prepare("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 "
                                   "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)"));
  TRY(statement.bind(1, now));
  TRY_VALUE(has_row, statement.step());
  const auto count = has_row ? statement.column_integer(0) : std::nullopt;
  if (!count) return std::unexpected(platform::make_error(sqlite::Errc::mismatch, "COUNT(*) returned no integer"));
  return *count;
}

Result<std::vector<SpoolRow>> Spool::list_undelivered(std::int64_t now) {
  TRY(purge_expired(now));
  TRY_VALUE(statement,
            db_.prepare("SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC"));
  std::vector<SpoolRow> rows;
  TRY(statement.for_each_row([&](const sqlite::Statement& row) {
    if (auto message = row_of(row)) rows.push_back(std::move(*message));
  }));
  return rows;
}

Result<void> Spool::purge_expired(std::int64_t now) {
  return db_.execute("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1", now);
}

// ---- One operation, one connection ----
//
// Each closes its connection before it returns (and before the flag goes
// up): the last connection to close checkpoints the log, which lets the
// commands that only look read the file alone.

Result<std::int64_t> enqueue_event(const std::filesystem::path& dir, const Event& event, std::int64_t now) {
  const Result<std::int64_t> row_id = on_spool(dir, [&](Spool& spool) { return spool.enqueue(event, now); });
  if (row_id) raise_flag(dir);
  return row_id;
}

Result<std::int64_t> enqueue_message(const std::filesystem::path& dir, std::string_view from_id,
                                     std::string_view body, std::int64_t now) {
  return enqueue_event(dir, message_event(std::string(from_id), std::string(body)), now);
}

Result<void> enqueue_all(const std::filesystem::path& dir, const std::vector<Event>& events, std::int64_t now,
                         const InSameTransaction& also) {
  if (events.empty()) return {};
  const Result<void> queued = on_spool(dir, [&](Spool& spool) { return spool.enqueue_all(events, now, also); });
  if (queued) raise_flag(dir);
  return queued;
}

Result<PendingRows> read_pending(const std::filesystem::path& dir, std::int64_t now) {
  return on_spool(dir, [&](Spool& spool) { return spool.read_pending(now); });
}

Result<PendingRows> read_pending(const std::filesystem::path& dir, std::int64_t now, const PendingWindow& window) {
  return on_spool(dir, [&](Spool& spool) { return spool.read_pending(now, window); });
}

Result<void> visit_pending(const std::filesystem::path& dir, std::int64_t now,
                           const std::function<void(const PendingRowView&)>& visit_row,
                           const std::function<void(const UnreadableRow&)>& visit_unreadable) {
  return on_spool(dir, [&](Spool& spool) { return spool.visit_pending(now, visit_row, visit_unreadable); });
}

Result<void> mark_delivered(const std::filesystem::path& dir, const std::vector<std::int64_t>& ids,
                            std::int64_t now) {
  if (ids.empty()) return {};
  return on_spool(dir, [&](Spool& spool) { return spool.mark_delivered(ids, now); });
}

Result<std::int64_t> count_pending(const std::filesystem::path& dir, std::int64_t now) {
  return on_spool(dir, [&](Spool& spool) { return spool.count_pending(now); });
}

Result<std::vector<SpoolRow>> list_undelivered(const std::filesystem::path& dir, std::int64_t now) {
  return on_spool(dir, [&](Spool& spool) { return spool.list_undelivered(now); });
}

// ---- Read-only queries ----

namespace spool_reads {
namespace {

Result<bool> has_column(sqlite::Database& db, std::string_view column) {
  TRY_VALUE(statement, db.prepare("SELECT 1 FROM pragma_table_info('messages') WHERE name = ?1"));
  TRY(statement.bind(1, column));
  return statement.step();
}

// Appends the (id, delivered) rows of a statement.
Result<void> collect_marks(sqlite::Statement& statement, std::vector<SpoolRowMark>& marks) {
  return statement.for_each_row([&](const sqlite::Statement& row) {
    const auto id = row.column_integer(0);
    const auto delivered = row.column_integer(1);
    if (id && delivered) marks.push_back({*id, *delivered != 0});
  });
}

}  // namespace

Result<std::vector<SpoolRow>> undelivered(sqlite::Database& db, std::int64_t now) {
  std::vector<SpoolRow> rows;
  // The current table, asked for at once: looking at the schema first cost
  // two statements more for every spool a listing reads.
  auto prepared = db.prepare("SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
                             "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC");
  if (!prepared) {
    TRY_VALUE(table, db.has_table("messages"));
    if (!table) return rows;  // an opened spool that never got its table
    TRY_VALUE(current, has_column(db, "delivered"));
    if (current) return std::unexpected(std::move(prepared.error()));
    // A table made before the delivered column existed.
    prepared = db.prepare("SELECT id, from_id, body, created_at FROM messages "
                          "WHERE (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC");
  }
  TRY_VALUE(statement, std::move(prepared));
  TRY(statement.bind(1, now));
  TRY(statement.for_each_row([&](const sqlite::Statement& row) {
    // A row whose text is not UTF-8 cannot be shown, and stays queued: it is
    // listed all the same, with what cannot be read as U+FFFD.
    auto id = row.column_integer(0);
    auto from_id = row.column_text_lossy(1);
    auto body = row.column_text_lossy(2);
    auto created_at = row.column_integer(3);
    if (id && from_id && body && created_at) rows.push_back({*id, std::move(*from_id), std::move(*body), *created_at});
  }));
  return rows;
}

Result<std::int64_t> last_row_id(sqlite::Database& db) {
  TRY_VALUE(table, db.has_table("messages"));
  if (!table) return 0;
  TRY_VALUE(statement, db.prepare("SELECT max(id) FROM messages"));
  TRY_VALUE(has_row, statement.step());
  return has_row ? statement.column_integer(0).value_or(0) : 0;  // NULL: no rows
}

Result<std::vector<SpoolRowMark>> rows_holding(sqlite::Database& db, std::int64_t after_id, std::string_view from_id,
                                               std::string_view body) {
  std::vector<SpoolRowMark> marks;
  TRY_VALUE(table, db.has_table("messages"));
  if (!table) return marks;
  TRY_VALUE(statement, db.prepare("SELECT id, delivered FROM messages "
                                  "WHERE id > ?1 AND from_id = ?2 AND body = ?3 ORDER BY id ASC"));
  TRY(statement.bind_all(after_id, from_id));
  // The body may be the largest message a listener takes: looked up where it
  // is, not copied.
  TRY(statement.bind_unowned(3, body));
  TRY(collect_marks(statement, marks));
  return marks;
}

Result<std::vector<SpoolRowMark>> marks_between(sqlite::Database& db, std::int64_t first, std::int64_t last) {
  std::vector<SpoolRowMark> marks;
  TRY_VALUE(table, db.has_table("messages"));
  if (!table) return marks;
  TRY_VALUE(statement, db.prepare("SELECT id, delivered FROM messages WHERE id >= ?1 AND id <= ?2 ORDER BY id ASC"));
  TRY(statement.bind_all(first, last));
  TRY(collect_marks(statement, marks));
  return marks;
}

Result<std::vector<SpoolRowMark>> row_marks(sqlite::Database& db, const std::vector<std::int64_t>& ids) {
  std::vector<SpoolRowMark> marks;
  TRY_VALUE(table, db.has_table("messages"));
  if (!table) return marks;
  for (const std::int64_t id : ids) {
    TRY_VALUE(statement, db.prepare("SELECT id, delivered FROM messages WHERE id = ?1"));
    TRY(statement.bind(1, id));
    TRY(collect_marks(statement, marks));
  }
  return marks;
}

Result<std::optional<std::string>> sender_of_message(sqlite::Database& db, std::string_view msg_id) {
  std::optional<std::string> sender;
  TRY_VALUE(table, db.has_table("messages"));
  if (!table) return sender;
  TRY_VALUE(has_ids, has_column(db, "msg_id"));
  if (!has_ids) return sender;
  TRY_VALUE(statement, db.prepare("SELECT from_id FROM messages WHERE msg_id = ?1 AND kind = 'message' "
                                  "ORDER BY id LIMIT 1"));
  TRY(statement.bind(1, msg_id));
  TRY_VALUE(has_row, statement.step());
  if (has_row) sender = statement.column_text(0);
  return sender;
}

}  // namespace spool_reads

// ---- The flag ----

SpoolFlag::SpoolFlag(const std::filesystem::path& dir) : file_(has_messages_flag_of(dir)) {}

bool SpoolFlag::take_down() const {
  std::error_code error;
  // The flag is mostly down: looking costs less than a removal that fails,
  // which takes the directory's write lock. A flag raised just after the
  // look is taken down at the next one.
  if (std::filesystem::status(file_, error).type() == std::filesystem::file_type::not_found) return false;
  const bool removed = std::filesystem::remove(file_, error);
  return removed || error;
}

void SpoolFlag::raise() const { touch_file_quietly(file_); }

// ---- Reply-to framing ----

std::string frame_reply_to(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string framed;
  framed.reserve(kReplyToPrefix.size() + from_id.size() + 1 + body.size());
  framed.append(kReplyToPrefix).append(from_id).append(1, '\n').append(body);
  return framed;
}

ReplyTo split_reply_to_in_place(std::string&& text) {
  ReplyTo split;
  std::size_t body_start = 0;
  if (text.starts_with(kReplyToPrefix)) {
    const std::size_t line_end = text.find('\n', kReplyToPrefix.size());
    if (line_end != std::string::npos) {
      split.from_id = text.substr(kReplyToPrefix.size(), line_end - kReplyToPrefix.size());
      body_start = line_end + 1;
    }
  }
  std::size_t body_end = text.size();
  while (body_end > body_start && text[body_end - 1] == '\n') --body_end;
  text.resize(body_end);
  text.erase(0, body_start);
  split.body = std::move(text);
  return split;
}

namespace {

ReplyTo as_shown(std::string from_id, std::string body) {
  if (from_id.empty()) return split_reply_to_in_place(std::move(body));
  if (from_id.find('\n') != std::string::npos) return split_reply_to(frame_reply_to(from_id, body));
  std::size_t end = body.size();
  while (end > 0 && body[end - 1] == '\n') --end;
  body.resize(end);
  return ReplyTo{std::move(from_id), std::move(body)};
}

}  // namespace

Event shown_event(PendingRow&& row) {
  Event event = std::move(row.event);
  if (event.kind == EventKind::message || event.kind == EventKind::unknown) {
    auto [from_id, body] = as_shown(std::move(event.from_id), std::move(event.body));
    event.from_id = std::move(from_id);
    event.body = std::move(body);
  }
  if (event.kind == EventKind::message && event.msg_id.empty()) event.msg_id = new_message_id();
  return event;
}

ReplyTo split_reply_to(std::string_view text) {
  ReplyTo split;
  std::string_view body = text;
  if (text.starts_with(kReplyToPrefix)) {
    const std::size_t line_end = text.find('\n', kReplyToPrefix.size());
    if (line_end != std::string_view::npos) {
      split.from_id = std::string(text.substr(kReplyToPrefix.size(), line_end - kReplyToPrefix.size()));
      body = text.substr(line_end + 1);
    }
  }
  while (body.ends_with('\n')) body.remove_suffix(1);
  split.body = std::string(body);
  return split;
}

}  // namespace tandrel
