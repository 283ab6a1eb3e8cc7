#include "common/store/sqlite_error.h"

#include <gtest/gtest.h>

namespace tandrel::sqlite {
namespace {

// Callers branch on the primary code whatever extended code SQLite gave
// (SQLite's own values, written out: primary | detail << 8).
TEST(SqliteError, ExtendedCodesCountAsTheirPrimaryCode) {
  const struct {
    int result_code;
    Errc kind;
  } cases[] = {
      {5, Errc::busy},
      {5 | 2 << 8, Errc::busy},         // SQLITE_BUSY_SNAPSHOT
      {6 | 1 << 8, Errc::locked},       // SQLITE_LOCKED_SHAREDCACHE
      {10 | 4 << 8, Errc::io},          // SQLITE_IOERR_FSYNC
      {11 | 3 << 8, Errc::corrupt},     // SQLITE_CORRUPT_INDEX
      {19 | 8 << 8, Errc::constraint},  // SQLITE_CONSTRAINT_UNIQUE
      {26, Errc::not_a_database},
  };
  for (const auto& c : cases) {
    const platform::Error error = error_of(nullptr, c.result_code);
    EXPECT_EQ(error, c.kind) << c.result_code;
    // Without a connection the context is the code's own description.
    EXPECT_EQ(error.context, error.description()) << c.result_code;
    EXPECT_FALSE(error == platform::Errc::not_found) << c.result_code;
  }
}

TEST(SqliteError, TextIsTheContextOrElseTheDescription) {
  EXPECT_EQ(error_text(error_of(1, "no such table: x")), "no such table: x");
  EXPECT_EQ(error_text(platform::make_error(Errc::busy)), "database is locked");
  EXPECT_EQ(error_text(platform::make_error(std::errc::no_such_file_or_directory)), "No such file or directory");
}

}  // namespace
}  // namespace tandrel::sqlite
