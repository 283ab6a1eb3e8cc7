#include "common/sqlite_db.h"
#include "platform/path_text.h"

#include <sqlite3.h>

#include <utility>

#include "common/fatal.h"
#include "common/utf8.h"
#include "platform/files.h"

namespace tandrel::sqlite {
namespace {

std::string error_text(sqlite3* db, int code) {
  // The connection's message names the cause ("database is locked", "no such
  // table: x"); without a connection only the code's description is left.
  return db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(code));
}

}  // namespace

// close_v2 defers the close until the last statement is finalized, so the
// order in which a connection and its statements are destroyed never matters.
void CloseConnection::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

void FinalizeStatement::operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }

// ---- Statement ----

std::expected<void, std::string> Statement::bind(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(raw(), index, value);
  if (code != SQLITE_OK) return std::unexpected(error_text(db_, code));
  return {};
}

std::expected<void, std::string> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer need
  // not outlive the statement. An empty view may have no buffer at all, and a
  // null pointer would bind NULL instead of the empty text.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  const int code = sqlite3_bind_text64(raw(), index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (code != SQLITE_OK) return std::unexpected(error_text(db_, code));
  return {};
}

std::expected<bool, std::string> Statement::step() {
  const int code = sqlite3_step(raw());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(error_text(db_, code));
}

std::optional<std::int64_t> Statement::column_integer(int index) const {
  if (sqlite3_column_type(raw(), index) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(raw(), index);
}

std::optional<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(raw(), index) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(raw(), index));
  if (bytes == nullptr) return std::nullopt;  // out of memory
  std::string text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(raw(), index)));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> Statement::column_text_lossy(int index) const {
  const int type = sqlite3_column_type(raw(), index);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::nullopt;
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(raw(), index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw(), index));
  return to_valid_utf8(std::string_view(bytes != nullptr ? bytes : "", size));
}

// ---- Database ----

std::expected<Database, std::string> Database::open(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error) return std::unexpected(error.message());
  const std::string name = platform::path_to_utf8(absolute);
  if (name.find('\0') != std::string::npos) return std::unexpected("database path contains a NUL byte");
  // SQLite would create the file with its own mode, and gives the log and
  // shared-memory files beside it the database's mode: a private database
  // file made first keeps all three private. If this fails, the open below
  // fails too and reports why.
  (void)platform::create_private_file(absolute);

  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(name.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database db(handle);  // owns the handle even when the open failed
  if (code != SQLITE_OK) return std::unexpected(error_text(handle, code));
  return db;
}

std::expected<Database, std::string> Database::open_read_only(const std::filesystem::path& file, bool immutable) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error) return std::unexpected(error.message());
  // A URI carries the read-only options; every byte outside the unreserved
  // set is escaped, so no path character is taken for URI syntax.
  const std::string generic = platform::path_to_utf8(absolute.generic_string());
  std::string uri = "file:";
  if (!generic.starts_with('/')) uri += '/';  // a drive letter path: file:/C:/...
  for (const unsigned char c : generic) {
    if (c == 0) return std::unexpected("database path contains a NUL byte");
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";

  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  Database db(handle);
  if (code != SQLITE_OK) return std::unexpected(error_text(handle, code));
  return db;
}


std::expected<void, std::string> Database::exec(Sql sql) {
  char* message = nullptr;
  const int code = sqlite3_exec(raw(), sql.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return {};
  std::string text = message != nullptr ? std::string(message) : std::string(sqlite3_errstr(code));
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

std::expected<bool, std::string> Database::has_table(std::string_view name) {
  auto statement = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, name); !bound) return std::unexpected(bound.error());
  return statement->step();
}

std::expected<Statement, std::string> Database::prepare(Sql sql) {
  sqlite3_stmt* statement = nullptr;
  const int code = sqlite3_prepare_v2(raw(), sql.c_str(), -1, &statement, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::unexpected(error_text(raw(), code));
  }
  if (statement == nullptr) return std::unexpected("empty SQL statement");
  return Statement(raw(), statement);
}

std::expected<void, std::string> Database::run_to_end(Statement& statement) {
  for (;;) {
    const auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::expected<Database, std::string> open_shared(const std::filesystem::path& file) {
  auto db = Database::open(file);
  if (!db) return db;
  // The busy timeout goes first: switching a fresh database to WAL takes a
  // lock, and a concurrent opener must wait for it rather than fail at once.
  if (auto done = db->exec("PRAGMA busy_timeout = 5000"); !done) return std::unexpected(done.error());
  if (auto done = db->exec("PRAGMA journal_mode = WAL"); !done) return std::unexpected(done.error());
  return db;
}

// ---- Transaction ----

std::expected<Transaction, std::string> Transaction::begin(Database& db) {
  if (auto done = db.exec("BEGIN IMMEDIATE"); !done) return std::unexpected(done.error());
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

std::expected<void, std::string> Transaction::commit() {
  if (db_ == nullptr) return std::unexpected("transaction already ended");
  auto done = db_->exec("COMMIT");
  // A failed COMMIT leaves the transaction open; the destructor rolls it back.
  if (done) db_ = nullptr;
  return done;
}

}  // namespace tandrel::sqlite
