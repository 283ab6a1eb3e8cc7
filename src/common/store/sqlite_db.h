// A thin owning layer over the SQLite C API for the tool's two databases (the
// message spool and the agent registry). Connections and statements close
// themselves on every path, errors carry SQLite's result code and its own
// message text (sqlite_error.h), and SQL text must be a compile-time
// constant: values from callers reach a statement only as bound ?N
// parameters.
//
// SQLite opens its database, log and shared-memory files close-on-exec on this
// platform, so a spawned child never inherits them.
//
// Thread safety: one Database (and its Statements) belongs to one thread at a
// time; separate connections may be used concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/store/sqlite_error.h"
#include "platform/error.h"

#include "platform/reset_on_move.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tandrel::sqlite {

template <class T>
using Result = platform::Result<T>;

// Deleters, so that a unique_ptr is the one owner of each SQLite object.
struct CloseConnection {
  void operator()(sqlite3* db) const noexcept;
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept;
};

// SQL known when the program is compiled. The consteval constructor rejects
// any text assembled at run time.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

class Statement {
 public:
  Statement(Statement&&) = default;
  Statement& operator=(Statement&&) = default;

  // Binds ?index (1-based). Text is bound with its exact length, and
  // copied: the caller's buffer may go at once.
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  // Binds text without copying it, for a large text looked up once: the
  // caller keeps it alive, unchanged, until the statement is destroyed.
  Result<void> bind_unowned(int index, std::string_view text);

  // Binds the values to ?1, ?2, ... in order.
  template <typename... Values>
  Result<void> bind_all(const Values&... values) {
    Result<void> result;
    int index = 0;
    (void)((result = bind(++index, bind_value(values))) && ...);  // stops at the first error
    return result;
  }

  // Advances: true when a row is ready, false when the statement has finished.
  Result<bool> step();

  // Makes the statement ready to run again from its start, its bindings
  // cleared: one statement for many rows of a transaction, prepared once.
  void reset();

  // Steps to the end, calling on_row(const Statement&) at each row. A
  // statement that writes (an INSERT ... RETURNING, say) is done only once
  // it has run to its end.
  template <typename OnRow>
  Result<void> for_each_row(OnRow&& on_row) {
    for (;;) {
      TRY_VALUE(has_row, step());
      if (!has_row) return {};
      on_row(std::as_const(*this));
    }
  }

  // The value of a column of the current row (0-based) when it is stored as
  // that type: an integer, or text that is valid UTF-8. Anything else is
  // nullopt.
  std::optional<std::int64_t> column_integer(int index) const;
  std::optional<std::string> column_text(int index) const;
  // As column_text, without a copy: the text stays SQLite's, valid until
  // the statement steps again or goes.
  std::optional<std::string_view> column_text_view(int index) const;
  // Text as column_text does, with every byte sequence that is not UTF-8
  // (text that is not, or a blob) shown as U+FFFD; nullopt for anything else.
  std::optional<std::string> column_text_lossy(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  sqlite3_stmt* raw() const { return statement_.get(); }

  static std::int64_t bind_value(std::int64_t value) { return value; }
  static std::int64_t bind_value(int value) { return value; }
  static std::int64_t bind_value(std::uint32_t value) { return value; }
  static std::string_view bind_value(std::string_view text) { return text; }
  static std::string_view bind_value(const std::string& text) { return text; }
  static std::string_view bind_value(const char* text) { return text; }

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement_;
};

class Database {
 public:
  // Opens the file for reading and writing, creating it when absent. The
  // path is made absolute first, so no file name is ever taken for a URI or
  // for the in-memory database.
  static Result<Database> open(const std::filesystem::path& file);

  // Opens an existing file for reading only; never creates it. immutable
  // tells SQLite the file cannot change while open: it then takes no locks
  // and opens no log or shared-memory file, so nothing beside the file comes
  // into being. Without it a database in WAL mode is read through its -wal
  // and -shm files, which SQLite creates when they are missing.
  static Result<Database> open_read_only(const std::filesystem::path& file, bool immutable);

  Database(Database&&) = default;
  Database& operator=(Database&&) = default;

  // Runs one or more parameterless statements, discarding any rows.
  Result<void> exec(Sql sql);

  // How long a statement that meets another connection's lock waits for it
  // before it fails with Errc::busy (SQLite's busy timeout).
  Result<void> wait_when_busy(std::chrono::milliseconds bound);

  Result<Statement> prepare(Sql sql);

  // Whether the schema holds a table of this name.
  Result<bool> has_table(std::string_view name);

  // Closing will not checkpoint the write-ahead log into the database file,
  // as the last connection to close otherwise does: for a connection whose
  // files somebody else has removed or replaced, whose log must not be
  // written into whatever file now stands where its database was.
  void forgo_checkpoint_on_close();

  // Replaces SQLite's wait for a lock another connection holds (sleeps of a
  // millisecond and more, growing with each try) by looks every 100 us, up
  // to bound in all. For a file that several writers use many times a
  // second, where the growing sleeps would leave them asleep most of the
  // time the lock is free.
  void wait_finely_when_busy(std::chrono::milliseconds bound);

  // Prepares, binds the values to ?1, ?2, ... and steps to completion,
  // discarding any rows.
  template <typename... Values>
  Result<void> execute(Sql sql, const Values&... values) {
    TRY_VALUE(statement, prepare(sql));
    TRY(statement.bind_all(values...));
    return statement.for_each_row([](const Statement&) {});
  }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* raw() const { return db_.get(); }

  std::unique_ptr<sqlite3, CloseConnection> db_;
};

// Opens a database that several processes share: the file as by
// Database::open, then wait_when_busy with wait_bounds().database_busy (5 s),
// so a statement that meets another connection's lock waits that long, and
// "journal_mode" WAL (tried again within the same bound while another
// connection's lock keeps it from switching).
Result<Database> open_shared(const std::filesystem::path& file);

// A write transaction begun with BEGIN IMMEDIATE. Unless commit() succeeded,
// destruction rolls it back.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);

  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  platform::ResetOnMove<Database*> db_;  // null once committed or moved from
};

}  // namespace tandrel::sqlite
