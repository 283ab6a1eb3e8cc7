/*
 * Turns SQLite result codes into platform errors that can be compared with Errc. Both error_of
 * overloads end in the one that takes a message, which reduces the code to its primary part and
 * attaches the shared category; error_text later picks the wording to show.
 */
#include "common/store/sqlite_error.h"

#include <sqlite3.h>

#include <utility>

namespace tandrel::sqlite {
namespace {

// make_error_code casts the enum straight to int, so a value that differed from SQLite's would
// make comparisons with Errc fail silently; here it stops the build.
static_assert(static_cast<int>(Errc::busy) == SQLITE_BUSY && static_cast<int>(Errc::locked) == SQLITE_LOCKED &&
              static_cast<int>(Errc::read_only) == SQLITE_READONLY && static_cast<int>(Errc::io) == SQLITE_IOERR &&
              static_cast<int>(Errc::corrupt) == SQLITE_CORRUPT && static_cast<int>(Errc::full) == SQLITE_FULL &&
              static_cast<int>(Errc::cant_open) == SQLITE_CANTOPEN &&
              static_cast<int>(Errc::constraint) == SQLITE_CONSTRAINT &&
              static_cast<int>(Errc::mismatch) == SQLITE_MISMATCH && static_cast<int>(Errc::misuse) == SQLITE_MISUSE &&
              static_cast<int>(Errc::not_a_database) == SQLITE_NOTADB && static_cast<int>(Errc::error) == SQLITE_ERROR);

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int value) const override { return sqlite3_errstr(value); }
};

// The primary code of an extended one (SQLITE_BUSY_SNAPSHOT is busy, say).
int primary(int result_code) { return result_code & 0xFF; }

}  // namespace

const std::error_category& error_category() {
  // Error categories compare by address, so every code must refer to this one instance.
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc code) { return {static_cast<int>(code), error_category()}; }

platform::Error error_of(sqlite3* db, int result_code) {
  return error_of(result_code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result_code));
}

platform::Error error_of(int result_code, std::string message) {
  // For example, SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, which equals Errc::busy.
  return platform::Error{std::error_code(primary(result_code), error_category()), std::move(message)};
}

std::string error_text(const platform::Error& error) {
  return error.context.empty() ? error.description() : error.context;
}

}  // namespace tandrel::sqlite
