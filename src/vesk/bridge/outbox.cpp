/*
 * Stores two lists in one SQLite file: messages on their way out, whose state moves forward
 * through apply(), and arrivals whose showing is still awaited. Callers get in through open(),
 * which readies the file, the lock waiting and the tables before it hands out the object. The
 * batch writes share one shape: an empty list returns before a transaction begins, then one
 * prepared statement runs for each item, and the commit comes last. A failed step returns its
 * error before that commit.
 */
#include "vesk/bridge/outbox.h"

#include "common/base/file_meta.h"
#include "common/base/utf8.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace tandrel::bridge {

using platform::Result;

namespace {

constexpr std::int64_t kOutboxVersion = 1;

// Runs a statement of one parameter, the id, for each id.
Result<void> each_id(sqlite::Statement& statement, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    // SQLite refuses to bind to a statement that was stepped and not reset, so the reset comes
    // before the bind.
    statement.reset();
    TRY(statement.bind(1, id));
    TRY(statement.for_each_row([](const sqlite::Statement&) {}));
  }
  return {};
}

// A new database file reads 0 here, just as an outbox of version 0 does; make_tables() tells them
// apart by whether outgoing exists.
Result<std::int64_t> user_version(sqlite::Database& db) {
  TRY_VALUE(statement, db.prepare("PRAGMA user_version"));
  TRY_VALUE(has_row, statement.step());
  return has_row ? statement.column_integer(0).value_or(0) : 0;
}

// Makes what is missing and brings an outbox of version 0 up to date, in one
// transaction: a second opener waits for it and then finds it done.
Result<void> make_tables(sqlite::Database& db) {
  TRY_VALUE(transaction, sqlite::Transaction::begin(db));
  // Read again inside the transaction, because another process may have raised the version since
  // open() read it.
  TRY_VALUE(version, user_version(db));
  if (version >= kOutboxVersion) return transaction.commit();
  // Asked before the CREATE below, after which the table is there in either case and a new one
  // would be altered too.
  TRY_VALUE(had_outgoing, db.has_table("outgoing"));
  // AUTOINCREMENT keeps seq from being reused after prune() deletes rows, so queue order holds.
  // UNIQUE on id also gives the index that lookups by id use, and outgoing_waiting lets waiting()
  // read its rows already sorted.
  TRY(db.exec("CREATE TABLE IF NOT EXISTS outgoing ("
              "seq INTEGER PRIMARY KEY AUTOINCREMENT, "
              "id TEXT NOT NULL UNIQUE, "
              "to_host TEXT NOT NULL, "
              "to_id TEXT NOT NULL, "
              "from_id TEXT NOT NULL, "
              "body TEXT NOT NULL, "
              "created_ms INTEGER NOT NULL, "
              "state TEXT NOT NULL, "
              "detail TEXT NOT NULL DEFAULT '', "
              "updated_ms INTEGER NOT NULL, "
              "msg_id TEXT NOT NULL DEFAULT '', "
              "re TEXT NOT NULL DEFAULT ''); "
              "CREATE INDEX IF NOT EXISTS outgoing_waiting ON outgoing (state, seq); "
              "CREATE TABLE IF NOT EXISTS watched ("
              "id TEXT PRIMARY KEY, "
              "from_host TEXT NOT NULL, "
              "to_id TEXT NOT NULL, "
              "spool_dir TEXT NOT NULL, "
              "row_id INTEGER NOT NULL, "
              "kept_ms INTEGER NOT NULL, "
              "told_queued INTEGER NOT NULL DEFAULT 0)"));
  if (had_outgoing) {
    // CREATE TABLE IF NOT EXISTS left the old table as it was, without these columns. SQLite adds
    // a NOT NULL column only with a default that is not null; older rows then read as empty text.
    TRY(db.exec("ALTER TABLE outgoing ADD COLUMN msg_id TEXT NOT NULL DEFAULT ''; "
                "ALTER TABLE outgoing ADD COLUMN re TEXT NOT NULL DEFAULT ''"));
  }
  // The version is part of the database file and commits with the tables, so no opener sees one
  // without the other.
  TRY(db.exec("PRAGMA user_version = 1"));
  return transaction.commit();
}

}  // namespace

// The order matters: the private file must exist before SQLite opens it, and the busy wait must be
// set before the version is read and the tables are made, so that an opener meeting a lock waits
// for it.
Result<Outbox> Outbox::open(const std::filesystem::path& file) {
  if (!metadata_readable(file.parent_path())) TRY(platform::create_directories(file.parent_path(), true));
  // SQLite would make the file readable by others (0644 less the umask).
  TRY(platform::create_private_file(file));
  TRY_VALUE(db, sqlite::open_shared(file));
  // Commits are not flushed to the disk one by one: each survives the end of
  // any process at once, and the disk has it within the system's writeback
  // (as the server's file storage holds what it acknowledged). A sender
  // then pays no flush of its own.
  TRY(db.exec("PRAGMA synchronous = NORMAL"));
  // Senders and the bridge take turns at the write lock many times a second
  // in a burst.
  db.wait_finely_when_busy(std::chrono::milliseconds(5000));
  // The version of the tables: 1 gave messages their sender's message id
  // and the id they answer. Read first, as most opens find it current and
  // need no write lock.
  TRY_VALUE(version, user_version(db));
  if (version < kOutboxVersion) TRY(make_tables(db));
  return Outbox(std::move(db));
}

// The message's own seq, state and updated_ms are not used: the row starts as waiting, and ?6
// fills both created_ms and updated_ms. An id that is already in the table breaks UNIQUE and
// returns an error.
Result<void> Outbox::add(const OutboxMessage& message) {
  return db_.execute("INSERT INTO outgoing (id, to_host, to_id, from_id, body, created_ms, state, detail, updated_ms, "
                     "msg_id, re) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?6, ?9, ?10)",
                     message.id, message.to_host, message.to_id, message.from_id, message.body, message.created_ms,
                     std::string(state_text(DeliveryState::waiting)), message.detail, message.msg_id, message.re);
}

namespace {

// Reads columns by position, so the SELECT lists in waiting(), apply() and find() must keep this
// order. A column without a value or a state that parse_state() does not know gives nullopt.
std::optional<OutboxMessage> outgoing_of(const sqlite::Statement& row) {
  OutboxMessage message;
  auto seq = row.column_integer(0);
  auto id = row.column_text(1);
  auto to_host = row.column_text(2);
  auto to_id = row.column_text(3);
  auto from_id = row.column_text(4);
  auto body = row.column_text(5);
  auto created = row.column_integer(6);
  auto state = row.column_text(7);
  auto detail = row.column_text(8);
  auto updated = row.column_integer(9);
  auto msg_id = row.column_text(10);
  auto re = row.column_text(11);
  if (!seq || !id || !to_host || !to_id || !from_id || !body || !created || !state || !detail || !updated || !msg_id ||
      !re) {
    return std::nullopt;
  }
  const auto parsed = parse_state(*state);
  if (!parsed) return std::nullopt;
  // Filled by position in the order of the fields of OutboxMessage; a field added there needs its
  // place here and in the three SELECT lists.
  return OutboxMessage{*seq,     std::move(*id),     std::move(*to_host), std::move(*to_id),
                       std::move(*from_id), std::move(*body), *created, *parsed,
                       std::move(*detail),  *updated,         std::move(*msg_id), std::move(*re)};
}

}  // namespace

Result<std::vector<OutboxMessage>> Outbox::waiting(std::size_t limit) {
  TRY_VALUE(statement, db_.prepare("SELECT seq, id, to_host, to_id, from_id, body, created_ms, state, detail, "
                                   "updated_ms, msg_id, re FROM outgoing WHERE state = 'waiting' ORDER BY seq LIMIT ?1"));
  TRY(statement.bind(1, static_cast<std::int64_t>(limit)));
  std::vector<OutboxMessage> messages;
  TRY(statement.for_each_row([&](const sqlite::Statement& row) {
    if (auto message = outgoing_of(row)) messages.push_back(std::move(*message));
  }));
  return messages;
}

// Each change is judged against the row as the earlier ones in the batch left it. Two changes for
// one id that both move it forward therefore put that message in the result twice, once in each
// state.
Result<std::vector<OutboxMessage>> Outbox::apply(const std::vector<StateChange>& changes, std::int64_t now_ms) {
  std::vector<OutboxMessage> moved;
  if (changes.empty()) return moved;
  TRY_VALUE(transaction, sqlite::Transaction::begin(db_));
  // Prepared once for the whole batch: the write lock that senders wait for
  // is held for the rows' work alone.
  TRY_VALUE(current, db_.prepare("SELECT seq, id, to_host, to_id, from_id, body, created_ms, state, detail, "
                                 "updated_ms, msg_id, re FROM outgoing WHERE id = ?1"));
  TRY_VALUE(update, db_.prepare("UPDATE outgoing SET state = ?2, detail = ?3, updated_ms = ?4 WHERE id = ?1"));
  for (const StateChange& change : changes) {
    current.reset();
    TRY(current.bind(1, change.id));
    TRY_VALUE(has_row, current.step());
    if (!has_row) continue;
    auto message = outgoing_of(current);
    current.reset();  // read: not a statement in progress beside the update and the commit
    if (!message || !moves_forward(message->state, change.state)) continue;
    update.reset();
    TRY(update.bind_all(change.id, std::string(state_text(change.state)), change.detail, now_ms));
    TRY(update.for_each_row([](const sqlite::Statement&) {}));
    // The copy read before the update gets the same three values, which saves reading the row
    // again.
    message->state = change.state;
    message->detail = change.detail;
    message->updated_ms = now_ms;
    moved.push_back(std::move(*message));
  }
  TRY(transaction.commit());
  return moved;
}

// A failed read and an unknown id both give nullopt; a caller cannot tell them apart.
std::optional<OutboxMessage> Outbox::find(const std::string& id) {
  auto statement = db_.prepare("SELECT seq, id, to_host, to_id, from_id, body, created_ms, state, detail, "
                               "updated_ms, msg_id, re FROM outgoing WHERE id = ?1");
  if (!statement || !statement->bind(1, id)) return std::nullopt;
  const auto has_row = statement->step();
  if (!has_row || !*has_row) return std::nullopt;
  return outgoing_of(*statement);
}

Result<std::int64_t> Outbox::count_waiting() {
  TRY_VALUE(statement, db_.prepare("SELECT COUNT(*) FROM outgoing WHERE state = 'waiting'"));
  TRY_VALUE(has_row, statement.step());
  return has_row ? statement.column_integer(0).value_or(0) : 0;
}

// Age counts from the last move, not from creation, and waiting messages stay however old they
// are. With before_ms 5000 and stale_before_ms 1000, a shown message last moved at 4000 goes,
// while a kept one of the same age stays; one moved at exactly 5000 stays too.
Result<void> Outbox::prune(std::int64_t before_ms, std::int64_t stale_before_ms) {
  return db_.execute("DELETE FROM outgoing WHERE (state IN ('shown', 'refused') AND updated_ms < ?1) "
                     "OR (state IN ('stored', 'kept', 'queued') AND updated_ms < ?2)",
                     before_ms, stale_before_ms);
}

Result<void> Outbox::watch(const std::vector<WatchedArrival>& arrivals) {
  if (arrivals.empty()) return {};
  TRY_VALUE(transaction, sqlite::Transaction::begin(db_));
  // An arrival whose id is already watched is skipped without an error, and the first row keeps
  // its kept_ms and told_queued.
  TRY_VALUE(insert, db_.prepare("INSERT OR IGNORE INTO watched (id, from_host, to_id, spool_dir, row_id, kept_ms, "
                                "told_queued) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  for (const WatchedArrival& arrival : arrivals) {
    insert.reset();
    TRY(insert.bind_all(arrival.id, arrival.from_host, arrival.to_id, path_text(arrival.spool_dir), arrival.row_id,
                        arrival.kept_ms, arrival.told_queued ? 1 : 0));
    TRY(insert.for_each_row([](const sqlite::Statement&) {}));
  }
  return transaction.commit();
}

Result<std::vector<WatchedArrival>> Outbox::watched() {
  TRY_VALUE(statement, db_.prepare("SELECT id, from_host, to_id, spool_dir, row_id, kept_ms, told_queued FROM watched "
                                   "ORDER BY kept_ms"));
  std::vector<WatchedArrival> arrivals;
  TRY(statement.for_each_row([&](const sqlite::Statement& row) {
    auto id = row.column_text(0);
    auto from_host = row.column_text(1);
    auto to_id = row.column_text(2);
    auto dir = row.column_text(3);
    auto row_id = row.column_integer(4);
    auto kept = row.column_integer(5);
    auto told = row.column_integer(6);
    // A row that lacks a value is left out of the result but stays in the table.
    if (!id || !from_host || !to_id || !dir || !row_id || !kept || !told) return;
    arrivals.push_back(WatchedArrival{std::move(*id), std::move(*from_host), std::move(*to_id),
                                      platform::path_from_utf8(*dir), *row_id, *kept, *told != 0});
  }));
  return arrivals;
}

// An id that is not watched matches no row and is no error, here and in unwatch().
Result<void> Outbox::mark_told_queued(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  TRY_VALUE(transaction, sqlite::Transaction::begin(db_));
  TRY_VALUE(update, db_.prepare("UPDATE watched SET told_queued = 1 WHERE id = ?1"));
  TRY(each_id(update, ids));
  return transaction.commit();
}

Result<void> Outbox::unwatch(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  TRY_VALUE(transaction, sqlite::Transaction::begin(db_));
  TRY_VALUE(remove, db_.prepare("DELETE FROM watched WHERE id = ?1"));
  TRY(each_id(remove, ids));
  return transaction.commit();
}

}  // namespace tandrel::bridge
