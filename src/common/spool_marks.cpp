/*
 * Answers questions about a spool's rows without marking, purging or creating anything in its
 * queries. Each function hands read_unchanged a callback that looks for the messages table, runs
 * its SELECT and writes into a local of the function, which is returned only if the whole read
 * succeeded. A caller can take the last row id, let a message be queued, find its row by sender
 * and body above that id, and later ask by id whether it was delivered.
 */
#include "common/spool_marks.h"

#include "common/layout.h"
#include "common/sqlite_db.h"
#include "common/unchanging_read.h"

namespace tandrel {
namespace {

using Read = std::expected<void, std::string>;

// Appends the (id, delivered) rows of a statement.
Read collect_marks(sqlite::Statement& statement, std::vector<SpoolRowMark>& marks) {
  // Rows append to what marks already holds, so one vector can gather several statements. On an
  // error the rows read so far stay in it, and the callers drop them by returning the error.
  for (;;) {
    const auto has_row = statement.step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return {};
    const auto id = statement.column_integer(0);
    const auto delivered = statement.column_integer(1);
    // A row with a non-integer in either column is skipped; any non-zero delivered counts as
    // delivered.
    if (id && delivered) marks.push_back({*id, *delivered != 0});
  }
}

}  // namespace

// The id serves as a lower bound: ids are AUTOINCREMENT, so a later row gets a higher one even
// after a purge. If this gives 7, the next message queued has id 8 or more.
std::expected<std::int64_t, std::string> last_spool_row_id(const std::filesystem::path& dir) {
  std::int64_t last = 0;
  const auto outcome = read_unchanged(spool_file_of(dir), [&](sqlite::Database& db) -> Read {
    last = 0;
    const auto table = db.has_table("messages");
    if (!table) return std::unexpected(table.error());
    // A file without the table counts as an empty spool: 0, not an error.
    if (!*table) return {};
    auto statement = db.prepare("SELECT max(id) FROM messages");
    if (!statement) return std::unexpected(statement.error());
    const auto has_row = statement->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (*has_row) last = statement->column_integer(0).value_or(0);  // NULL: no rows
    return {};
  });
  if (!outcome) return std::unexpected(outcome.error());
  return last;
}

std::expected<std::vector<SpoolRowMark>, std::string> spool_rows_holding(const std::filesystem::path& dir,
                                                                         std::int64_t after_id,
                                                                         std::string_view from_id,
                                                                         std::string_view body) {
  std::vector<SpoolRowMark> marks;
  const auto outcome = read_unchanged(spool_file_of(dir), [&](sqlite::Database& db) -> Read {
    // Cleared inside the callback, so that running it again cannot list a row twice.
    marks.clear();
    const auto table = db.has_table("messages");
    if (!table) return std::unexpected(table.error());
    if (!*table) return {};
    // Delivered rows match too, and identical messages each give a mark, oldest first.
    auto statement = db.prepare(
        "SELECT id, delivered FROM messages WHERE id > ?1 AND from_id = ?2 AND body = ?3 ORDER BY id ASC");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_all(after_id, from_id, body); !bound) return std::unexpected(bound.error());
    return collect_marks(*statement, marks);
  });
  if (!outcome) return std::unexpected(outcome.error());
  return marks;
}

std::expected<std::vector<SpoolRowMark>, std::string> spool_row_marks(const std::filesystem::path& dir,
                                                                      const std::vector<std::int64_t>& ids) {
  std::vector<SpoolRowMark> marks;
  const auto outcome = read_unchanged(spool_file_of(dir), [&](sqlite::Database& db) -> Read {
    marks.clear();
    const auto table = db.has_table("messages");
    if (!table) return std::unexpected(table.error());
    if (!*table) return {};
    // Marks follow the order of ids, but an id with no row adds none: for ids 4, 5, 6 with 5
    // purged the result holds 4 and 6. Match by id, not by position.
    for (const std::int64_t id : ids) {
      auto statement = db.prepare("SELECT id, delivered FROM messages WHERE id = ?1");
      if (!statement) return std::unexpected(statement.error());
      if (auto bound = statement->bind(1, id); !bound) return std::unexpected(bound.error());
      if (auto read = collect_marks(*statement, marks); !read) return read;
    }
    return {};
  });
  if (!outcome) return std::unexpected(outcome.error());
  return marks;
}

}  // namespace tandrel
