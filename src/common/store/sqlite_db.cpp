#include "common/store/sqlite_db.h"

#include <cstdint>
#include <thread>
#include "platform/path_text.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "common/base/utf8.h"
#include "common/base/wait_bounds.h"
#include "platform/files.h"

namespace tandrel::sqlite {
namespace {

// SQLite's count of the memory it uses takes a lock around every
// allocation; nothing here reads it. Set once, before the first connection.
void configure_once() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

// SQLite opens whatever the path names: a FIFO would hold the open until a
// writer came, and a directory fails with no word of why. Only a regular
// file, or nothing yet, is opened.
Result<void> must_be_regular_or_absent(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (std::filesystem::is_directory(status)) {
    return std::unexpected(platform::make_error(std::errc::is_a_directory, path_text(file) + " is a directory"));
  }
  if (!error && !std::filesystem::is_regular_file(status)) {
    return std::unexpected(
        platform::make_error(platform::Errc::not_regular_file, path_text(file) + " is not a regular file"));
  }
  return {};
}

}  // namespace

// close_v2 defers the close until the last statement is finalized, so the
// order in which a connection and its statements are destroyed never matters.
void CloseConnection::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

void FinalizeStatement::operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }

// ---- Statement ----

Result<void> Statement::bind(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(raw(), index, value);
  if (code != SQLITE_OK) return std::unexpected(error_of(db_, code));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer need
  // not outlive the statement. An empty view may have no buffer at all, and a
  // null pointer would bind NULL instead of the empty text.
  const char* bytes = text.data() != nullptr ? text.data() : "";
  const int code = sqlite3_bind_text64(raw(), index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (code != SQLITE_OK) return std::unexpected(error_of(db_, code));
  return {};
}

Result<void> Statement::bind_unowned(int index, std::string_view text) {
  const char* bytes = text.data() != nullptr ? text.data() : "";
  const int code = sqlite3_bind_text64(raw(), index, bytes, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (code != SQLITE_OK) return std::unexpected(error_of(db_, code));
  return {};
}

Result<bool> Statement::step() {
  const int code = sqlite3_step(raw());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, code));
}

void Statement::reset() {
  // The code is the last step's, already told by it.
  (void)sqlite3_reset(raw());
  (void)sqlite3_clear_bindings(raw());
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

std::optional<std::string_view> Statement::column_text_view(int index) const {
  if (sqlite3_column_type(raw(), index) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(raw(), index));
  if (bytes == nullptr) return std::nullopt;  // out of memory
  const std::string_view text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(raw(), index)));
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

Result<Database> Database::open(const std::filesystem::path& file) {
  configure_once();
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error) return std::unexpected(platform::Error{error, {}});
  const std::string name = platform::path_to_utf8(absolute);
  if (name.find('\0') != std::string::npos) return std::unexpected(platform::make_error(platform::Errc::malformed, "database path contains a NUL byte"));
  TRY(must_be_regular_or_absent(absolute));
  // SQLite would create the file with its own mode, and gives the log and
  // shared-memory files beside it the database's mode: a private database
  // file made first keeps all three private. If this fails, the open below
  // fails too and reports why.
  (void)platform::create_private_file(absolute);

  sqlite3* handle = nullptr;
  // No connection is used by two threads at once (see the header): SQLite's
  // own lock around every call on it is left out.
  const int code =
      sqlite3_open_v2(name.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(handle);  // owns the handle even when the open failed
  if (code != SQLITE_OK) return std::unexpected(error_of(handle, code));
  return db;
}

Result<Database> Database::open_read_only(const std::filesystem::path& file, bool immutable) {
  configure_once();
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error) return std::unexpected(platform::Error{error, {}});
  // A URI carries the read-only options; every byte outside the unreserved
  // set is escaped, so no path character is taken for URI syntax.
  const std::string generic = platform::path_to_utf8(absolute.generic_string());
  std::string uri = "file:";
  if (!generic.starts_with('/')) uri += '/';  // a drive letter path: file:/C:/...
  for (const unsigned char c : generic) {
    if (c == 0) return std::unexpected(platform::make_error(platform::Errc::malformed, "database path contains a NUL byte"));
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
  TRY(must_be_regular_or_absent(absolute));

  sqlite3* handle = nullptr;
  const int code =
      sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(handle);
  if (code != SQLITE_OK) return std::unexpected(error_of(handle, code));
  return db;
}


Result<void> Database::exec(Sql sql) {
  char* message = nullptr;
  const int code = sqlite3_exec(raw(), sql.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return {};
  std::string text = message != nullptr ? std::string(message) : std::string(sqlite3_errstr(code));
  sqlite3_free(message);
  return std::unexpected(error_of(code, std::move(text)));
}

Result<void> Database::wait_when_busy(std::chrono::milliseconds bound) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(bound.count(), 0, std::numeric_limits<int>::max());
  const int code = sqlite3_busy_timeout(raw(), static_cast<int>(ms));
  if (code == SQLITE_OK) return {};
  return std::unexpected(error_of(raw(), code));
}

Result<bool> Database::has_table(std::string_view name) {
  TRY_VALUE(statement, prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  TRY(statement.bind(1, name));
  return statement.step();
}

void Database::forgo_checkpoint_on_close() {
  (void)sqlite3_db_config(raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Result<Statement> Database::prepare(Sql sql) {
  sqlite3_stmt* statement = nullptr;
  const int code = sqlite3_prepare_v2(raw(), sql.c_str(), -1, &statement, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::unexpected(error_of(raw(), code));
  }
  if (statement == nullptr) return std::unexpected(platform::make_error(Errc::misuse, "empty SQL statement"));
  return Statement(raw(), statement);
}

namespace {

constexpr std::chrono::microseconds kFineBusyLook{100};

// SQLite's busy handler: go on trying while the tries stay within the
// bound (its argument, a count of looks).
int look_again_soon(void* looks, int tries) {
  if (tries >= static_cast<int>(reinterpret_cast<std::intptr_t>(looks))) return 0;
  std::this_thread::sleep_for(kFineBusyLook);
  return 1;
}

}  // namespace

void Database::wait_finely_when_busy(std::chrono::milliseconds bound) {
  const auto looks = static_cast<std::intptr_t>(std::chrono::microseconds(bound) / kFineBusyLook);
  sqlite3_busy_handler(raw(), &look_again_soon, reinterpret_cast<void*>(looks));
}

Result<Database> open_shared(const std::filesystem::path& file) {
  TRY_VALUE(db, Database::open(file));
  const auto bound = wait_bounds().database_busy;
  TRY(db.wait_when_busy(bound));
  // Switching a fresh database to WAL takes its exclusive lock, and SQLite
  // fails that at once, without waiting out the busy timeout, while another
  // connection holds a lock on the file (several processes opening a new
  // registry together do): it is tried again until the bound.
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto switched = db.exec("PRAGMA journal_mode = WAL");
    if (switched || switched.error() != Errc::busy || std::chrono::steady_clock::now() >= give_up) {
      TRY(switched);
      return std::move(db);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Database& db) {
  TRY(db.exec("BEGIN IMMEDIATE"));
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (db_ == nullptr) return std::unexpected(platform::make_error(Errc::misuse, "transaction already ended"));
  auto done = db_->exec("COMMIT");
  // A failed COMMIT leaves the transaction open; the destructor rolls it back.
  if (done) db_ = nullptr;
  return done;
}

}  // namespace tandrel::sqlite
