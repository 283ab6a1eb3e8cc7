#include "common/store/spool_marks.h"

#include "common/layout/layout.h"
#include "common/store/unchanging_read.h"

namespace tandrel {
namespace {

// The value of query on dir's spool read unchanged; absent a spool, what
// the value type starts as (no rows).
template <typename T, typename Query>
platform::Result<T> read_spool(const std::filesystem::path& dir, Query query) {
  // The braces matter: when the file is absent the callback never runs and this initial value is
  // returned, so an integer must start as 0 rather than indeterminate.
  T value{};
  TRY(read_unchanged(spool_file_of(dir), [&](sqlite::Database& db) -> platform::Result<void> {
    TRY_VALUE(read, query(db));
    // Assigned whole, because read_unchanged may run the callback again and the later value must
    // replace the earlier one.
    value = std::move(read);
    return {};
  }));
  return value;
}

}  // namespace

platform::Result<std::int64_t> last_spool_row_id(const std::filesystem::path& dir) {
  return read_spool<std::int64_t>(dir, [](sqlite::Database& db) { return spool_reads::last_row_id(db); });
}

platform::Result<std::vector<SpoolRowMark>> spool_rows_holding(const std::filesystem::path& dir, std::int64_t after_id,
                                                               std::string_view from_id, std::string_view body) {
  // Capturing the views by reference is enough: read_unchanged runs the callback before it
  // returns, while the caller's text is still alive.
  return read_spool<std::vector<SpoolRowMark>>(
      dir, [&](sqlite::Database& db) { return spool_reads::rows_holding(db, after_id, from_id, body); });
}

platform::Result<std::vector<SpoolRowMark>> spool_row_marks(const std::filesystem::path& dir,
                                                            const std::vector<std::int64_t>& ids) {
  return read_spool<std::vector<SpoolRowMark>>(dir,
                                               [&](sqlite::Database& db) { return spool_reads::row_marks(db, ids); });
}

platform::Result<std::optional<std::string>> spool_sender_of(const std::filesystem::path& dir,
                                                             std::string_view msg_id) {
  return read_spool<std::optional<std::string>>(
      dir, [&](sqlite::Database& db) { return spool_reads::sender_of_message(db, msg_id); });
}

}  // namespace tandrel
