#include "common/store/history.h"

#include <algorithm>
#include <limits>

#include "common/base/file_meta.h"
#include "common/base/json_text.h"
#include "common/base/message_id.h"
#include "common/store/database_files.h"
#include "common/store/sqlite_db.h"
#include "common/store/unchanging_read.h"
#include "platform/files.h"

namespace tandrel {

using platform::Result;

namespace {

// PRAGMA user_version of the history's schema.
constexpr std::int64_t kHistorySchemaVersion = 1;

constexpr std::chrono::seconds kDefaultRetention = std::chrono::hours(24 * 7);

// How often a sender draws an id again when the history holds the one it
// drew: with 35 bits of chance, twice is already rare beyond any use.
constexpr int kIdDraws = 16;

// A search this short cannot use the trigram index.
constexpr std::size_t kShortestIndexedSearch = 3;

// The messages, one row each (seq: the order the history took them in, and
// the row id of the text index), the text index over their bodies kept in
// step by triggers, and an index for finding the answers of a message.
Result<void> create_schema(sqlite::Database& db) {
  TRY_VALUE(transaction, sqlite::Transaction::begin(db));
  TRY(db.exec(
      "CREATE TABLE IF NOT EXISTS messages ("
      "seq INTEGER PRIMARY KEY AUTOINCREMENT, "
      "msg_id TEXT NOT NULL UNIQUE, "
      "from_id TEXT NOT NULL, "
      "to_id TEXT NOT NULL, "
      "body TEXT NOT NULL, "
      "re TEXT NOT NULL DEFAULT '', "
      "sent_at INTEGER NOT NULL, "
      "receipt TEXT NOT NULL DEFAULT '', "
      "shown_at INTEGER);"
      "CREATE INDEX IF NOT EXISTS messages_re ON messages (re) WHERE re <> '';"
      "CREATE INDEX IF NOT EXISTS messages_last_time ON messages (coalesce(shown_at, sent_at));"
      "CREATE VIRTUAL TABLE IF NOT EXISTS message_text USING fts5("
      "body, content='messages', content_rowid='seq', tokenize='trigram case_sensitive 1');"
      "CREATE TRIGGER IF NOT EXISTS message_text_insert AFTER INSERT ON messages BEGIN "
      "INSERT INTO message_text (rowid, body) VALUES (new.seq, new.body); END;"
      "CREATE TRIGGER IF NOT EXISTS message_text_delete AFTER DELETE ON messages BEGIN "
      "INSERT INTO message_text (message_text, rowid, body) VALUES ('delete', old.seq, old.body); END;"
      "CREATE TRIGGER IF NOT EXISTS message_text_update AFTER UPDATE OF body ON messages BEGIN "
      "INSERT INTO message_text (message_text, rowid, body) VALUES ('delete', old.seq, old.body); "
      "INSERT INTO message_text (rowid, body) VALUES (new.seq, new.body); END;"
      "PRAGMA user_version = 1;"));
  static_assert(kHistorySchemaVersion == 1, "the statement above records the current version");
  return transaction.commit();
}

// A connection for writing, the schema made when it is not there yet. A
// later version's schema is used as it stands.
Result<sqlite::Database> open_for_writing(const std::filesystem::path& file) {
  TRY_VALUE(db, sqlite::open_shared(file));
  TRY_VALUE(exists, db.has_table("messages"));
  if (!exists) TRY(create_schema(db));
  return std::move(db);
}

// The writes, on a connection open_for_writing made.
Result<void> record_shown_on(sqlite::Database& db, const std::vector<HistoryMessage>& shown, std::int64_t now) {
  TRY_VALUE(transaction, sqlite::Transaction::begin(db));
  for (const HistoryMessage& message : shown) {
    TRY(db.execute("INSERT INTO messages (msg_id, from_id, to_id, body, re, sent_at, shown_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) "
                   "ON CONFLICT (msg_id) DO UPDATE SET shown_at = coalesce(messages.shown_at, excluded.shown_at) "
                   "WHERE messages.from_id = excluded.from_id AND messages.to_id = excluded.to_id",
                   message.msg_id, message.from_id, message.to_id, message.body, message.re, now));
  }
  return transaction.commit();
}

Result<std::int64_t> prune_on(sqlite::Database& db, std::int64_t before) {
  TRY(db.execute("DELETE FROM messages WHERE coalesce(shown_at, sent_at) < ?1", before));
  TRY_VALUE(statement, db.prepare("SELECT changes()"));
  TRY_VALUE(has_row, statement.step());
  return has_row ? statement.column_integer(0).value_or(0) : 0;
}

constexpr std::string_view receipt_text(SendState receipt) {
  switch (receipt) {
    case SendState::read: return "read";
    case SendState::queued: return "queued";
    case SendState::none: break;
  }
  return "";
}

SendState receipt_of(std::string_view text) {
  if (text == "read") return SendState::read;
  if (text == "queued") return SendState::queued;
  return SendState::none;
}

// The columns every read selects, in this order (message_of reads them). An
// answer is found through the index of the messages that answer one (its
// WHERE term is repeated so that SQLite may use that partial index).
#define VESK_HISTORY_COLUMNS                                                                                    \
  "m.msg_id, m.from_id, m.to_id, m.body, m.re, m.sent_at, m.receipt, m.shown_at, "                              \
  "(SELECT a.msg_id FROM messages a WHERE a.re <> '' AND a.re = m.msg_id AND a.from_id = m.to_id "              \
  "ORDER BY a.seq LIMIT 1), "                                                                                   \
  "(SELECT a.sent_at FROM messages a WHERE a.re <> '' AND a.re = m.msg_id AND a.from_id = m.to_id "             \
  "ORDER BY a.seq LIMIT 1) "

HistoryMessage message_of(const sqlite::Statement& row) {
  HistoryMessage message;
  message.msg_id = row.column_text_lossy(0).value_or("");
  message.from_id = row.column_text_lossy(1).value_or("");
  message.to_id = row.column_text_lossy(2).value_or("");
  message.body = row.column_text_lossy(3).value_or("");
  message.re = row.column_text_lossy(4).value_or("");
  message.sent_at = row.column_integer(5).value_or(0);
  message.receipt = receipt_of(row.column_text_lossy(6).value_or(""));
  message.shown_at = row.column_integer(7);
  message.answered_by = row.column_text_lossy(8).value_or("");
  message.answered_at = row.column_integer(9);
  return message;
}

Result<void> collect(sqlite::Statement& statement, std::vector<HistoryMessage>& messages) {
  return statement.for_each_row([&](const sqlite::Statement& row) { messages.push_back(message_of(row)); });
}

// The text as an FTS5 phrase: in double quotes, its own quotes doubled, so
// that nothing in it is read as query syntax.
std::string phrase_of(std::string_view text) {
  std::string phrase = "\"";
  for (const char c : text) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  return phrase + "\"";
}

// Reads the history through read_unchanged; a home without one, or one
// without the table yet, reads as empty.
Result<void> read_messages(const std::filesystem::path& file,
                           const std::function<Result<void>(sqlite::Database&)>& read) {
  if (!metadata_readable(file)) return {};
  TRY(read_unchanged(file, [&](sqlite::Database& db) -> Result<void> {
    TRY_VALUE(table, db.has_table("messages"));
    if (!table) return {};
    return read(db);
  }));
  return {};
}

}  // namespace

MessageState last_state(const HistoryMessage& message) {
  if (!message.answered_by.empty()) return MessageState::answered;
  if (message.shown_at) return MessageState::shown;
  switch (message.receipt) {
    case SendState::read: return MessageState::read;
    case SendState::queued: return MessageState::queued;
    case SendState::none: break;
  }
  return MessageState::sent;
}

std::string_view state_words(MessageState state) {
  switch (state) {
    case MessageState::sent: return "sent";
    case MessageState::queued: return "queued";
    case MessageState::read: return "read by the listener";
    case MessageState::shown: return "shown to the session";
    case MessageState::answered: return "answered";
  }
  return "sent";
}

std::string_view state_name(MessageState state) {
  switch (state) {
    case MessageState::sent: return "sent";
    case MessageState::queued: return "queued";
    case MessageState::read: return "read";
    case MessageState::shown: return "shown";
    case MessageState::answered: return "answered";
  }
  return "sent";
}

Result<std::string> reserve_message(const std::filesystem::path& file, HistoryMessage message, std::int64_t now) {
  TRY_VALUE(db, open_for_writing(file));
  for (int draw = 0; draw < kIdDraws; ++draw) {
    std::string id = new_message_id();
    TRY_VALUE(insert, db.prepare("INSERT INTO messages (msg_id, from_id, to_id, body, re, sent_at) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (msg_id) DO NOTHING RETURNING seq"));
    TRY(insert.bind_all(id, message.from_id, message.to_id, message.body, message.re, now));
    bool inserted = false;
    TRY(insert.for_each_row([&](const sqlite::Statement&) { inserted = true; }));
    if (inserted) return id;
  }
  return std::unexpected(platform::make_error(sqlite::Errc::constraint, "no free message id was drawn"));
}

Result<void> record_receipt(const std::filesystem::path& file, std::string_view msg_id, SendState receipt) {
  TRY_VALUE(db, open_for_writing(file));
  return db.execute("UPDATE messages SET receipt = ?2 WHERE msg_id = ?1", msg_id, receipt_text(receipt));
}

Result<void> forget_message(const std::filesystem::path& file, std::string_view msg_id) {
  TRY_VALUE(db, open_for_writing(file));
  return db.execute("DELETE FROM messages WHERE msg_id = ?1", msg_id);
}

Result<void> record_shown(const std::filesystem::path& file, const std::vector<HistoryMessage>& shown,
                          std::int64_t now) {
  if (shown.empty()) return {};
  TRY_VALUE(db, open_for_writing(file));
  return record_shown_on(db, shown, now);
}

Result<std::int64_t> prune_history(const std::filesystem::path& file, std::int64_t before) {
  if (!metadata_readable(file)) return 0;
  TRY_VALUE(db, open_for_writing(file));
  return prune_on(db, before);
}

// ---- KeptHistory ----

struct KeptHistory::State {
  std::filesystem::path file;
  std::optional<sqlite::Database> db;
  DatabaseFiles left;  // the files as the last write left them

  Result<sqlite::Database*> use() {
    if (!db || !DatabaseFiles::of(file).unchanged_since(left)) {
      if (db) db->forgo_checkpoint_on_close();
      db.reset();
      TRY_VALUE(opened, open_for_writing(file));
      TRY(opened.exec("PRAGMA synchronous = NORMAL"));
      db.emplace(std::move(opened));
    }
    return &*db;
  }

  template <typename Write>
  auto write(Write write) -> decltype(write(std::declval<sqlite::Database&>())) {
    TRY_VALUE(kept, use());
    auto result = write(*kept);
    // A connection that failed is not trusted with the next write.
    if (!result) {
      db.reset();
    } else {
      left = DatabaseFiles::of(file);
    }
    return result;
  }
};

KeptHistory::KeptHistory(std::filesystem::path file) : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
}

KeptHistory::~KeptHistory() = default;

Result<void> KeptHistory::record_shown(const std::vector<HistoryMessage>& shown, std::int64_t now) {
  if (shown.empty()) return {};
  return state_->write([&](sqlite::Database& db) { return record_shown_on(db, shown, now); });
}

Result<std::int64_t> KeptHistory::prune(std::int64_t before) {
  if (!metadata_readable(state_->file)) return 0;
  return state_->write([&](sqlite::Database& db) { return prune_on(db, before); });
}

std::chrono::seconds history_retention(const std::optional<std::string>& settings_text) {
  if (!settings_text) return kDefaultRetention;
  const std::optional<JsonValue> settings = parse_json(*settings_text);
  if (!settings || !settings->is_object()) return kDefaultRetention;
  const auto days = settings->find("history_days");
  // At most a century: longer is no limit, and stays inside the arithmetic.
  if (days == settings->end() || !days->is_number_integer()) return kDefaultRetention;
  const std::int64_t count = days->get<std::int64_t>();
  if (count < 0 || count > 36'600) return kDefaultRetention;
  return std::chrono::hours(24 * count);
}

std::chrono::seconds history_retention_in(const std::filesystem::path& settings_file) {
  auto text = platform::read_file(settings_file);
  return history_retention(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

Result<std::vector<HistoryMessage>> read_history(const std::filesystem::path& file, const HistoryQuery& query) {
  std::vector<HistoryMessage> messages;
  const std::int64_t since = query.since.value_or(std::numeric_limits<std::int64_t>::min());
  const std::string thread = query.thread_of.value_or("");
  const std::string involving = query.involving.value_or("");
  const std::string grep = query.grep.value_or("");
  // A negative limit is none to SQLite.
  const std::int64_t limit =
      query.last ? static_cast<std::int64_t>(std::min<std::size_t>(*query.last, std::numeric_limits<std::int64_t>::max()))
                 : -1;
  TRY(read_messages(file, [&](sqlite::Database& db) -> Result<void> {
    messages.clear();
    if (grep.size() >= kShortestIndexedSearch) {
      // The index finds the rows that hold the text; only they are read (a
      // CROSS JOIN keeps SQLite from reading every message and asking the
      // index about each).
      TRY_VALUE(statement,
                db.prepare("SELECT " VESK_HISTORY_COLUMNS
                           "FROM message_text f CROSS JOIN messages m ON m.seq = f.rowid WHERE message_text MATCH ?1 "
                           "AND coalesce(m.shown_at, m.sent_at) >= ?2 AND (?3 = '' OR m.msg_id = ?3 OR m.re = ?3) "
                           "AND (?4 = '' OR m.from_id = ?4 OR m.to_id = ?4) ORDER BY m.seq DESC LIMIT ?5"));
      TRY(statement.bind_all(phrase_of(grep), since, thread, involving, limit));
      return collect(statement, messages);
    }
    TRY_VALUE(statement, db.prepare("SELECT " VESK_HISTORY_COLUMNS
                                    "FROM messages m WHERE coalesce(m.shown_at, m.sent_at) >= ?1 "
                                    "AND (?2 = '' OR m.msg_id = ?2 OR m.re = ?2) "
                                    "AND (?3 = '' OR m.from_id = ?3 OR m.to_id = ?3) "
                                    "AND (?4 = '' OR instr(m.body, ?4) > 0) ORDER BY m.seq DESC LIMIT ?5"));
    TRY(statement.bind_all(since, thread, involving, grep, limit));
    return collect(statement, messages);
  }));
  // Read newest first, so that a limit keeps the last; listed oldest first.
  std::ranges::reverse(messages);
  return messages;
}

Result<std::optional<HistoryMessage>> find_message(const std::filesystem::path& file, std::string_view msg_id) {
  std::optional<HistoryMessage> found;
  TRY(read_messages(file, [&](sqlite::Database& db) -> Result<void> {
    found.reset();
    TRY_VALUE(statement, db.prepare("SELECT " VESK_HISTORY_COLUMNS "FROM messages m WHERE m.msg_id = ?1"));
    TRY(statement.bind(1, msg_id));
    TRY_VALUE(has_row, statement.step());
    if (has_row) found = message_of(statement);
    return {};
  }));
  return found;
}

#undef VESK_HISTORY_COLUMNS

}  // namespace tandrel
