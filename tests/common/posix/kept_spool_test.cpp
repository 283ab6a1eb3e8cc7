// A kept spool never outlives its files: here, where files that a connection
// holds open can be removed and written over beside it.
#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/store/spool.h"
#include "common/store/sqlite_error.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

TEST(KeptSpool, FollowsItsFilesAndWritesNothingWhereNobodyReads) {
  const testing::TempDir temp;
  const std::filesystem::path dir = temp.path() / "perch";
  const std::filesystem::path file = dir / kSpoolFileName;
  {
    const KeptSpool kept(dir);
    ASSERT_TRUE(enqueue_message(dir, "a", "first", now_secs()));

    // Written over in place, its log gone: nothing is queued into the
    // connection's old files, and the damage stays as it was (the old
    // connection writes no log into it as it closes).
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(dir / (std::string(kSpoolFileName) + side));
    const std::string garbage(4096, 'x');
    testing::write_text(file, garbage);
    EXPECT_EQ(enqueue_message(dir, "a", "lost", now_secs()).error(), sqlite::Errc::not_a_database);
    EXPECT_EQ(testing::read_text(file), garbage);

    // Replaced by a fresh spool: the next message is in the new file.
    std::filesystem::remove(file);
    ASSERT_TRUE(count_pending(temp.path() / "fresh", now_secs()));
    std::filesystem::rename(temp.path() / "fresh" / kSpoolFileName, file);
    ASSERT_TRUE(enqueue_message(dir, "a", "second", now_secs()));
  }
  const auto rows = list_undelivered(dir, now_secs()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().body, "second");
}

}  // namespace
}  // namespace tandrel
