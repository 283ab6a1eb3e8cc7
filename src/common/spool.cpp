#include "common/spool.h"

#include <optional>
#include <utility>

#include "common/clock.h"
#include "common/fatal.h"
#include "common/file_meta.h"
#include "platform/files.h"

namespace tandrel {
namespace {

constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";

// The schema version a spool is brought to (PRAGMA user_version). Files from
// before versioning read 0, whether or not their table has delivered and
// deferred yet.
constexpr std::int64_t kSpoolSchemaVersion = 1;

std::expected<std::int64_t, std::string> schema_version(sqlite::Database& db) {
  auto statement = db.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(statement.error());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  return *stepped ? statement->column_integer(0).value_or(0) : 0;
}

// Brings a table from before versioning up to date: adds the columns it may
// lack (0 in every old row), then records the version so that later opens
// skip this. Best effort: an ALTER fails on a table that has the column
// already, and a concurrent opener may be migrating the same file; both
// leave the same table behind.
void migrate_unversioned(sqlite::Database& db) {
  (void)db.exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db.exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  static_assert(kSpoolSchemaVersion == 1, "the statement below records the current version");
  (void)db.exec("PRAGMA user_version = 1");
}

// Opens the spool of a directory, creating the directory, the file and the
// table as needed, and migrates a table older than the current schema. A
// newer schema, written by a later listener, is used as it stands.
std::expected<sqlite::Database, std::string> open_spool(const std::filesystem::path& dir) {
  if (!metadata_readable(dir)) {
    if (const auto created = platform::create_directories(dir, true); !created) {
      return std::unexpected(created.error().description());
    }
  }
  auto db = sqlite::open_shared(spool_file_of(dir));
  if (!db) return db;
  // CREATE TABLE takes the write lock even when the table exists; a look at
  // the schema first keeps the common open to readers' locks only.
  const auto exists = db->has_table("messages");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    if (auto created = db->exec(
            "CREATE TABLE IF NOT EXISTS messages ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "from_id TEXT NOT NULL, "
            "body TEXT NOT NULL, "
            "created_at INTEGER NOT NULL, "
            "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
            "delivered INTEGER NOT NULL DEFAULT 0, "
            "deferred INTEGER NOT NULL DEFAULT 0)");
        !created) {
      return std::unexpected(created.error());
    }
  }
  const auto version = schema_version(*db);
  if (!version) return std::unexpected(version.error());
  if (*version < kSpoolSchemaVersion) migrate_unversioned(*db);
  return db;
}

struct Marked {
  std::int64_t id;
  SpooledMessage message;
};

// Reads a drain's selection: id, from_id, body and, when with_created_at,
// created_at. Rows that do not hold those types come back as nullopt.
std::optional<Marked> read_drain_row(const sqlite::Statement& row, bool with_created_at) {
  auto id = row.column_integer(0);
  auto from_id = row.column_text(1);
  auto body = row.column_text(2);
  if (!id || !from_id || !body) return std::nullopt;
  Marked marked{*id, {std::move(*from_id), std::move(*body), 0}};
  if (with_created_at) {
    auto created_at = row.column_integer(3);
    if (!created_at) return std::nullopt;
    marked.message.created_at = *created_at;
  }
  return marked;
}

// Purges, selects every pending row and marks each one delivered, all in one
// transaction: should a mark fail, the rollback leaves every row pending
// instead of losing the ones already marked.
std::expected<std::vector<SpooledMessage>, std::string> drain(const std::filesystem::path& dir, sqlite::Sql select,
                                                              bool with_created_at) {
  auto db = open_spool(dir);
  if (!db) return std::unexpected(db.error());
  auto transaction = sqlite::Transaction::begin(*db);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto purged = purge_expired(*db); !purged) return std::unexpected(purged.error());

  std::vector<Marked> rows;
  {
    auto statement = db->prepare(select);
    if (!statement) return std::unexpected(statement.error());
    for (;;) {
      const auto has_row = statement->step();
      if (!has_row) return std::unexpected(has_row.error());
      if (!*has_row) break;
      if (auto row = read_drain_row(*statement, with_created_at)) rows.push_back(std::move(*row));
    }
  }

  std::vector<SpooledMessage> drained;
  drained.reserve(rows.size());
  for (Marked& row : rows) {
    if (auto marked = db->execute("UPDATE messages SET delivered = 1 WHERE id = ?1", row.id); !marked) {
      return std::unexpected(marked.error());
    }
    drained.push_back(std::move(row.message));
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return drained;
}

}  // namespace

std::expected<std::int64_t, std::string> enqueue_message(const std::filesystem::path& dir, std::string_view from_id,
                                                         std::string_view body) {
  std::int64_t row_id = 0;
  {
    auto db = open_spool(dir);
    if (!db) return std::unexpected(db.error());
    const std::int64_t ttl_seconds = 0;
    auto insert = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0) "
        "RETURNING id");
    if (!insert) return std::unexpected(insert.error());
    if (auto bound = insert->bind_all(from_id, body, now_secs(), ttl_seconds); !bound) {
      return std::unexpected(bound.error());
    }
    // The row is committed only once the statement has run to its end.
    for (;;) {
      const auto stepped = insert->step();
      if (!stepped) return std::unexpected(stepped.error());
      if (!*stepped) break;
      row_id = insert->column_integer(0).value_or(row_id);
    }
  }
  // The flag is a hint for whoever watches the directory; failing to raise it
  // must not undo the queued message.
  if (!metadata_readable(dir)) (void)platform::create_directories(dir, true);
  SpoolFlag(dir).raise();
  return row_id;
}

namespace {

// Inserts count messages, the i-th from from_of(i) with body_of(i), and runs
// also (when given) in one transaction, then raises the flag.
template <typename FromOf, typename BodyOf>
std::expected<void, std::string> enqueue_in_one_transaction(const std::filesystem::path& dir, std::size_t count,
                                                            FromOf from_of, BodyOf body_of,
                                                            const InSameTransaction& also) {
  if (count == 0) return {};
  {
    auto db = open_spool(dir);
    if (!db) return std::unexpected(db.error());
    auto transaction = sqlite::Transaction::begin(*db);
    if (!transaction) return std::unexpected(transaction.error());
    const std::int64_t now = now_secs();
    const std::int64_t ttl_seconds = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (auto inserted = db->execute(
              "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)",
              from_of(i), body_of(i), now, ttl_seconds);
          !inserted) {
        return std::unexpected(inserted.error());
      }
    }
    if (also) {
      if (auto done = also(*db); !done) return std::unexpected(done.error());
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  }
  if (!metadata_readable(dir)) (void)platform::create_directories(dir, true);
  SpoolFlag(dir).raise();
  return {};
}

}  // namespace

std::expected<void, std::string> enqueue_messages(const std::filesystem::path& dir, std::string_view from_id,
                                                  const std::vector<std::string>& bodies,
                                                  const InSameTransaction& also) {
  return enqueue_in_one_transaction(
      dir, bodies.size(), [&](std::size_t) { return from_id; },
      [&](std::size_t i) -> const std::string& { return bodies[i]; }, also);
}

std::expected<void, std::string> enqueue_all(const std::filesystem::path& dir, const std::vector<ReplyTo>& messages) {
  return enqueue_in_one_transaction(
      dir, messages.size(), [&](std::size_t i) -> const std::string& { return messages[i].from_id; },
      [&](std::size_t i) -> const std::string& { return messages[i].body; }, nullptr);
}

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

std::expected<std::vector<std::string>, std::string> drain_messages(const std::filesystem::path& dir) {
  auto drained = drain(dir, "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC",
                       false);
  if (!drained) return std::unexpected(drained.error());
  std::vector<std::string> framed;
  framed.reserve(drained->size());
  for (const SpooledMessage& message : *drained) framed.push_back(frame_reply_to(message.from_id, message.body));
  return framed;
}

std::expected<std::vector<SpooledMessage>, std::string> drain_messages_detailed(const std::filesystem::path& dir) {
  return drain(dir,
               "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC",
               true);
}

std::expected<PendingRows, std::string> read_pending(const std::filesystem::path& dir) {
  auto db = open_spool(dir);
  if (!db) return std::unexpected(db.error());
  // Expired rows are left out here and purged by the mark that follows.
  auto statement = db->prepare(
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
      "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, now_secs()); !bound) return std::unexpected(bound.error());
  PendingRows pending;
  for (;;) {
    const auto has_row = statement->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    if (auto row = read_drain_row(*statement, true)) {
      pending.messages.push_back({row->id, std::move(row->message)});
    } else if (const auto id = statement->column_integer(0)) {
      const char* reason = !statement->column_text(1) ? "its sender is not UTF-8 text"
                           : !statement->column_text(2) ? "its body is not UTF-8 text"
                                                        : "its time is not a number";
      pending.unreadable.push_back({*id, reason});
    }
  }
  return pending;
}

std::expected<void, std::string> mark_delivered(const std::filesystem::path& dir, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto db = open_spool(dir);
  if (!db) return std::unexpected(db.error());
  auto transaction = sqlite::Transaction::begin(*db);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto purged = purge_expired(*db); !purged) return std::unexpected(purged.error());
  for (const std::int64_t id : ids) {
    if (auto marked = db->execute("UPDATE messages SET delivered = 1 WHERE id = ?1", id); !marked) {
      return std::unexpected(marked.error());
    }
  }
  return transaction->commit();
}

std::expected<std::int64_t, std::string> count_pending(const std::filesystem::path& dir) {
  auto db = open_spool(dir);
  if (!db) return std::unexpected(db.error());
  auto statement = db->prepare(
      "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 "
      "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, now_secs()); !bound) return std::unexpected(bound.error());
  const auto has_row = statement->step();
  if (!has_row) return std::unexpected(has_row.error());
  const auto count = *has_row ? statement->column_integer(0) : std::nullopt;
  if (!count) return std::unexpected("COUNT(*) returned no integer");
  return *count;
}

std::expected<std::vector<SpoolRow>, std::string> list_undelivered(const std::filesystem::path& dir) {
  auto db = open_spool(dir);
  if (!db) return std::unexpected(db.error());
  if (auto purged = purge_expired(*db); !purged) return std::unexpected(purged.error());
  auto statement = db->prepare("SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC");
  if (!statement) return std::unexpected(statement.error());
  std::vector<SpoolRow> rows;
  for (;;) {
    const auto has_row = statement->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
    if (auto row = read_drain_row(*statement, true)) {
      rows.push_back({row->id, std::move(row->message.from_id), std::move(row->message.body), row->message.created_at});
    }
  }
  return rows;
}

std::expected<void, std::string> purge_expired(sqlite::Database& db) {
  return db.execute("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1", now_secs());
}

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
