// SQLite's result codes as error codes of their own category, so that the
// store's callers branch on a kind (busy, corrupt, ...) and keep SQLite's own
// wording of the cause as the error's context.
//
// Thread safety: values; all functions may be called from any thread.
#pragma once

#include <string>
#include <system_error>

#include "platform/error.h"

struct sqlite3;

namespace tandrel::sqlite {

// SQLite's primary result codes that callers may branch on, with SQLite's
// own values. Extended codes are reduced to their primary code.
enum class Errc {
  error = 1,            // a generic failure, an SQL error among them
  busy = 5,             // another connection holds the lock (after the busy timeout)
  locked = 6,           // a conflict within this connection's shared cache
  read_only = 8,        // a write to a database opened, or only writable, read-only
  io = 10,              // the operating system failed a read or write
  corrupt = 11,         // the file's contents are damaged
  full = 13,            // the disk or the database is full
  cant_open = 14,       // the file, its log or its index could not be opened
  constraint = 19,      // a constraint or a trigger refused the change
  mismatch = 20,        // a value of another type than required
  misuse = 21,          // the interface was used out of order
  not_a_database = 26,  // the file is not an SQLite database
};

const std::error_category& error_category();
std::error_code make_error_code(Errc code);

// The error of a failed SQLite call: the result code, with the connection's
// message ("no such table: x") as the context, or with the code's own
// description when there is no connection.
platform::Error error_of(sqlite3* db, int result_code);
// The same with the message given, for calls that hand out their own.
platform::Error error_of(int result_code, std::string message);

// The text a store error is shown with: its context when it has one (for
// SQLite's errors, SQLite's own message), else the code's description.
std::string error_text(const platform::Error& error);

}  // namespace tandrel::sqlite

template <>
struct std::is_error_code_enum<tandrel::sqlite::Errc> : std::true_type {};
