// Read-only listings leave the databases and their directory exactly as they
// were, whatever state SQLite's side files are in.
#include "common/store/stored_listing.h"

#include "common/store/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/store/sqlite_db.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'700'000'000;

// Each test gets a fresh directory, since gtest builds a new fixture per test. The listing
// functions take that directory, not the path of the database.
class StoredListing : public ::testing::Test {
 protected:
  std::filesystem::path spool_file() const { return dir_.path() / "spool.db"; }

  // A spool in WAL mode holding a pending, a delivered, an expired and a
  // still-live row with a lifetime, closed again so that no side file is left.
  void make_spool() const {
    // A failed ASSERT here leaves only this helper, not the test that called it. The connection
    // closes when db goes out of scope on return.
    auto db = sqlite::open_shared(spool_file());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                         "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
                         "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)"));
    // With kNow at 1700000000, 'expired' ended at 1699999000 + 60 = 1699999060. 'live ttl' ends at
    // 1699999940 + 60 = 1700000000, exactly kNow, and still counts as live, so this row pins the
    // boundary.
    ASSERT_TRUE(db->exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
                         "('bob', 'pending', 1699999990, 0, 0), ('bob', 'shown', 1699999991, 0, 1), "
                         "('eve', 'expired', 1699999000, 60, 0), ('amy', 'live ttl', 1699999940, 60, 0)"));
  }

  std::vector<std::string> bodies() const {
    auto rows = list_undelivered_unchanged(dir_.path(), kNow);
    // ASSERT cannot be used in a function that returns a value, so a failed listing is reported
    // here and then becomes an empty list through value_or.
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> found;
    for (const SpoolRow& row : rows.value_or(std::vector<SpoolRow>{})) found.push_back(row.body);
    return found;
  }

  TempDir dir_;
};

TEST_F(StoredListing, ListsUndeliveredLiveRowsAndChangesNoFile) {
  make_spool();
  ASSERT_FALSE(std::filesystem::exists(dir_.path() / "spool.db-wal"));
  const auto before = tree_snapshot(dir_.path());
  // The order is that of insertion, not of created_at: 'pending' (1699999990) comes before 'live
  // ttl' (1699999940).
  EXPECT_EQ(bodies(), (std::vector<std::string>{"pending", "live ttl"}));
  EXPECT_EQ(tree_snapshot(dir_.path()), before);  // no -wal, no -shm, the expired row still there
}

// A row that cannot be shown (text that is not UTF-8, a blob) stays queued,
// and is listed with what cannot be read as U+FFFD rather than left out.
TEST_F(StoredListing, RowsThatAreNotTextAreListedNotLeftOut) {
  make_spool();
  {
    auto db = sqlite::open_shared(spool_file());
    ASSERT_TRUE(db);
    // Bound as a parameter, the lone E9 byte reaches the row as it is; it begins a UTF-8 sequence
    // that never continues, so it reads back as one U+FFFD.
    ASSERT_TRUE(db->execute("INSERT INTO messages (from_id, body, created_at) VALUES ('bob', ?1, 1699999999)",
                            std::string("caf\xE9")));
    // SQLite keeps a blob as a blob even in a TEXT column. Of its two bytes, FF becomes U+FFFD and
    // 41 is a plain 'A'.
    ASSERT_TRUE(db->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('bob', x'FF41', 1699999999)"));
  }
  EXPECT_EQ(bodies(), (std::vector<std::string>{"pending", "live ttl", "caf\uFFFD", "\uFFFDA"}));
}

TEST_F(StoredListing, MissingSpoolOrTableListsNothingAndCreatesNothing) {
  // Two missing levels, so the check on "no" below would catch a listing that creates parent
  // directories.
  const std::filesystem::path absent = dir_.path() / "no" / "such";
  const auto missing = list_undelivered_unchanged(absent, kNow);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "no"));

  { ASSERT_TRUE(sqlite::open_shared(spool_file())); }  // a spool file without its table
  const auto before = tree_snapshot(dir_.path());
  EXPECT_TRUE(bodies().empty());
  EXPECT_EQ(tree_snapshot(dir_.path()), before);
}

TEST_F(StoredListing, OldTableWithoutDeliveredColumnIsListedNotMigrated) {
  {
    auto db = sqlite::open_shared(spool_file());
    ASSERT_TRUE(db);
    // Without a delivered column the row counts as undelivered. Its created_at of 1 is far in the
    // past, but the default ttl_seconds of 0 means that it does not expire.
    ASSERT_TRUE(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                         "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO messages (from_id, body, created_at) VALUES ('bob', 'old', 1)"));
  }
  const auto before = tree_snapshot(dir_.path());
  EXPECT_EQ(bodies(), std::vector<std::string>{"old"});
  EXPECT_EQ(tree_snapshot(dir_.path()), before);
}

TEST_F(StoredListing, ReadsThroughTheLogOfAWriterThatHoldsItOpen) {
  make_spool();
  // This connection stays open until the test ends, so the log is still in place while the listing
  // reads.
  auto writer = sqlite::open_shared(spool_file());
  ASSERT_TRUE(writer);
  // The writer's commit sits in its log, not yet in the database file.
  ASSERT_TRUE(writer->exec("PRAGMA wal_autocheckpoint = 0; "
                           "INSERT INTO messages (from_id, body, created_at) VALUES ('cal', 'in the log', 1699999999)"));
  ASSERT_TRUE(std::filesystem::exists(dir_.path() / "spool.db-wal"));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"pending", "live ttl", "in the log"}));
}

TEST_F(StoredListing, WaitsForAWriterThatClosesSoon) {
  make_spool();
  // The optional lets the thread close the connection at a chosen moment through reset().
  std::optional<sqlite::Database> writer(*sqlite::open_shared(spool_file()));
  ASSERT_TRUE(writer->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('cal', 'late', 1699999999)"));
  ASSERT_TRUE(std::filesystem::exists(dir_.path() / "spool.db-wal"));
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    writer.reset();  // the last connection checkpoints and removes the side files
  });
  // The row must appear whether the listing reads before or after the close. Keep ASSERT out of
  // the stretch between starting the thread and joining it: an early return would destroy a
  // joinable thread, which ends the process.
  EXPECT_EQ(bodies(), (std::vector<std::string>{"pending", "live ttl", "late"}));
  // Joining first makes sure the close has finished before the side files are looked for.
  closer.join();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "spool.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "spool.db-shm"));
}

// The side files a writer leaves when it dies with its connection open
// (killed, say): the spool of an open writer, copied here with its log and,
// when with_index, its -shm. Nobody holds the copies.
void leave_writer_files(const std::filesystem::path& to, bool with_index) {
  TempDir elsewhere;
  const std::filesystem::path file = elsewhere.path() / "spool.db";
  auto writer = sqlite::open_shared(file);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->exec(
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
      "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
      "deferred INTEGER NOT NULL DEFAULT 0); PRAGMA wal_autocheckpoint = 0; "
      "INSERT INTO messages (from_id, body, created_at) VALUES ('cal', 'in the log', 1699999999)"));
  std::vector<std::string> names = {"spool.db", "spool.db-wal"};
  if (with_index) names.push_back("spool.db-shm");
  for (const std::string& name : names) std::filesystem::copy_file(elsewhere.path() / name, to / name);
}

// A writer that is gone cannot finish: its log is read at once, not waited
// for (a listing of many such spools waited a second for each).
TEST_F(StoredListing, ReadsAtOnceThroughTheLogOfAWriterThatIsGone) {
  leave_writer_files(dir_.path(), true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bodies(), std::vector<std::string>{"in the log"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);  // it waited 1 s for the writer
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "spool.db-wal"));
}

TEST_F(StoredListing, LogWithoutItsIndexIsAnErrorAndStaysUntouched) {
  leave_writer_files(dir_.path(), false);
  const auto before = tree_snapshot(dir_.path());
  const auto rows = list_undelivered_unchanged(dir_.path(), kNow);
  EXPECT_FALSE(rows);
  EXPECT_EQ(tree_snapshot(dir_.path()), before);
}

// A log too short for its header holds nothing: the file alone is read.
TEST_F(StoredListing, EmptyLogIsNoLog) {
  make_spool();
  write_text(dir_.path() / "spool.db-wal", "");
  const auto before = tree_snapshot(dir_.path());
  EXPECT_EQ(bodies(), (std::vector<std::string>{"pending", "live ttl"}));
  EXPECT_EQ(tree_snapshot(dir_.path()), before);
}

TEST_F(StoredListing, RegistryRowsAreListedByIdWithoutChangingTheFile) {
  {
    // The rows go in as 'zed' then 'amy' and are expected back the other way round, which shows
    // sorting by id rather than insertion order.
    auto db = sqlite::open_shared(dir_.path() / ".registry");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
                         "started TEXT NOT NULL); INSERT INTO agents VALUES ('zed', '127.0.0.1:2', 2, 's2'), "
                         "('amy', '127.0.0.1:1', 1, 's1')"));
  }
  const auto before = tree_snapshot(dir_.path());
  const auto rows = list_agents_unchanged(dir_.path());
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<AgentRow>{{"amy", "127.0.0.1:1", 1, "s1"}, {"zed", "127.0.0.1:2", 2, "s2"}}));
  EXPECT_EQ(tree_snapshot(dir_.path()), before);
}

}  // namespace
}  // namespace tandrel::testing
