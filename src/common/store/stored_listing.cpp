/*
 * Fetches the undelivered rows through read_unchanged; each run of the callback replaces the whole
 * vector, so a repeated read adds no duplicates, and an absent file gives an empty list.
 */
#include "common/store/stored_listing.h"

#include "common/store/spool.h"
#include "common/store/unchanging_read.h"

namespace tandrel {

platform::Result<std::vector<SpoolRow>> list_undelivered_unchanged(const std::filesystem::path& dir,
                                                                   std::int64_t now) {
  std::vector<SpoolRow> rows;
  TRY(read_unchanged(spool_file_of(dir), [&](sqlite::Database& db) -> platform::Result<void> {
    TRY_VALUE(read, spool_reads::undelivered(db, now));
    rows = std::move(read);
    return {};
  }));
  return rows;
}

}  // namespace tandrel
