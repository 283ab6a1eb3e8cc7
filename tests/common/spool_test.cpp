/*
 * Checks the spool, an SQLite file in a listener's directory that holds events until they are
 * delivered. Queuing adds a row and raises a flag file; a consumer then reads the pending rows,
 * which changes nothing, and marks the ids it read. The fixture gives each test a directory that
 * does not exist yet and a fake clock, and raw() opens a second connection to plant or inspect
 * rows. The tests follow a spool through table upgrades, expiry, unreadable rows, locks and
 * failures. The last one covers the reply header that carries a sender inside plain text.
 */
#include "common/store/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "common/base/clock.h"
#include "common/base/wait_bounds.h"
#include "common/store/sqlite_db.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t kT = 1'700'000'000;

// Pending rows as listings show them: queue position, sender, text, time.
std::vector<SpoolRow> rows_of(const std::vector<PendingRow>& pending) {
  std::vector<SpoolRow> rows;
  // The event's kind, ids and alarm fields are dropped here, so tests that care about them compare
  // PendingRow or the event itself.
  for (const PendingRow& row : pending) rows.push_back({row.id, row.event.from_id, row.event.body, row.created_at});
  return rows;
}

class SpoolTest : public ::testing::Test {
 protected:
  // A second connection to a spool, for arranging rows the public operations
  // never write and for reading back what they did.
  static sqlite::Database raw(const std::filesystem::path& spool_dir) {
    auto db = sqlite::open_shared(spool_dir / kSpoolFileName);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return std::move(*db);
  }
  sqlite::Database raw() { return raw(dir); }

  // What a listener does with a spool: reads the pending rows, then marks
  // exactly those delivered.
  static std::vector<SpoolRow> take_pending(const std::filesystem::path& spool_dir) {
    auto read = read_pending(spool_dir, now_secs());
    EXPECT_TRUE(read) << read.error().message();
    // A failed read has already been reported, and there are no ids to mark.
    if (!read) return {};
    std::vector<std::int64_t> ids;
    for (const PendingRow& row : read->messages) ids.push_back(row.id);
    // Only ids from messages are passed on. Rows that the read reported as unreadable are not
    // marked and stay pending.
    const auto marked = mark_delivered(spool_dir, ids, now_secs());
    EXPECT_TRUE(marked) << marked.error().message();
    return rows_of(read->messages);
  }

  // Creates the current table when needed and inserts one row as given.
  static void insert_raw(const std::filesystem::path& spool_dir, const std::string& body, std::int64_t created_at,
                         std::int64_t ttl_seconds, std::int64_t delivered, std::int64_t deferred) {
    // Called for its side effect: counting creates the directory, the file and the current table.
    // Without it the INSERT below would have no table to write to.
    ASSERT_TRUE(count_pending(spool_dir, now_secs()).has_value());
    auto inserted = raw(spool_dir).execute(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
        "VALUES ('a', ?1, ?2, ?3, ?4, ?5)",
        body, created_at, ttl_seconds, delivered, deferred);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  }

  static std::vector<std::int64_t> stored_ids(const std::filesystem::path& spool_dir) {
    // Plain SQL sees delivered, deferred and expired rows too, which makes it possible to tell a
    // hidden row from a deleted one.
    auto db = raw(spool_dir);
    auto statement = db.prepare("SELECT id FROM messages ORDER BY id");
    std::vector<std::int64_t> ids;
    while (statement && statement->step().value_or(false)) ids.push_back(statement->column_integer(0).value_or(-1));
    return ids;
  }

  static std::int64_t user_version(const std::filesystem::path& spool_dir) {
    auto db = raw(spool_dir);
    auto statement = db.prepare("PRAGMA user_version");
    // Returns -1 when the version cannot be read, which cannot be confused with 0, the value
    // SQLite gives a database that was never marked.
    return statement && statement->step().value_or(false) ? statement->column_integer(0).value_or(-1) : -1;
  }

  // The column names of the messages table, in table order.
  static std::vector<std::string> columns(const std::filesystem::path& spool_dir) {
    auto db = raw(spool_dir);
    auto statement = db.prepare("SELECT name FROM pragma_table_info('messages')");
    std::vector<std::string> names;
    while (statement && statement->step().value_or(false)) names.push_back(statement->column_text(0).value_or(""));
    return names;
  }

  testing::TempDir temp;
  // The order of these members matters: dir is built from temp, and scoped_clock refers to fake.
  // They are destroyed in reverse, so the clock override ends before the clock it uses. The
  // directory itself is not created, so a test's first operation has to make it.
  std::filesystem::path dir = temp.path() / "perch";
  FakeClock fake{kT};
  ScopedClock scoped_clock{fake};
};

TEST_F(SpoolTest, MissingDirectoryIsCreatedWithItsParents) {
  dir = temp.path() / "a" / "b" / "perch";
  // Even a mere count sets up the spool, so a listener may look before anyone has queued a
  // message.
  EXPECT_EQ(count_pending(dir, now_secs()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / kSpoolFileName));
  EXPECT_THAT(list_undelivered(dir, now_secs()).value(), IsEmpty());
}

TEST_F(SpoolTest, OldTableGainsDeliveredAndDeferredAndItsRowsArePending) {
  // raw() opens the file directly instead of through the public operations that make the
  // directory, so it has to be made first.
  std::filesystem::create_directories(dir);
  {
    auto db = raw();
    // The oldest layout: no delivered or deferred column and no version mark. Its rows take the
    // default lifetime of 0, so they do not expire although they were created at seconds 1 and 2.
    ASSERT_TRUE(db.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                        "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old one', 1);"
                        "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'old two', 2);"));
  }
  // The count upgrades the table first and then finds both old rows pending, since the added
  // columns start out as not delivered and not deferred.
  EXPECT_EQ(count_pending(dir, now_secs()), 2);
  EXPECT_EQ(user_version(dir), 2);
  ASSERT_TRUE(enqueue_message(dir, "b", "new", now_secs()));
  // Old and new rows come out together in id order; the upgrade neither renumbers the old rows nor
  // changes their times.
  EXPECT_THAT(take_pending(dir), ElementsAre(SpoolRow{1, "a", "old one", 1}, SpoolRow{2, "", "old two", 2},
                                            SpoolRow{3, "b", "new", kT}));
  EXPECT_EQ(count_pending(dir, now_secs()), 0);
}

TEST_F(SpoolTest, NewAndUnversionedCompleteSpoolsAreMarkedCurrent) {
  EXPECT_EQ(count_pending(dir, now_secs()), 0);
  EXPECT_EQ(user_version(dir), 2);

  // A complete table from before versioning keeps its rows and gains the mark.
  const std::filesystem::path old_dir = temp.path() / "old";
  insert_raw(old_dir, "kept", 1, 0, 1, 0);
  // Resetting the version leaves a table with all its columns but no mark. The upgrade must cope
  // with columns that are already there.
  ASSERT_TRUE(raw(old_dir).exec("PRAGMA user_version = 0"));
  // The planted row was stored as delivered, so it is not listed. Its id is checked below to show
  // that the upgrade kept it.
  EXPECT_THAT(list_undelivered(old_dir, now_secs()).value(), IsEmpty());
  EXPECT_EQ(user_version(old_dir), 2);
  EXPECT_EQ(stored_ids(old_dir), std::vector<std::int64_t>{1});
}

// A spool that already carries the current version or a later one is
// trusted as it stands: its table is not altered even where it lacks a
// column the migration would add (deferred, here), and a version newer than
// this listener's is kept.
TEST_F(SpoolTest, CurrentAndNewerSpoolsAreUsedAsTheyStand) {
  for (const std::int64_t version : {2, 7}) {
    const std::filesystem::path spool_dir = temp.path() / ("v" + std::to_string(version));
    std::filesystem::create_directories(spool_dir);
    {
      auto db = raw(spool_dir);
      // The table lacks deferred although its version claims to be current. If the columns were
      // inspected regardless of the version, the missing one would be added and the comparison
      // below would fail.
      ASSERT_TRUE(db.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                          "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
                          "delivered INTEGER NOT NULL DEFAULT 0, kind TEXT, msg_id TEXT, re TEXT, "
                          "alarm_target TEXT, alarm_fired TEXT, alarm_text TEXT, priority INTEGER);"
                          "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'waiting', 5);"));
      ASSERT_TRUE(version == 2 ? db.exec("PRAGMA user_version = 2") : db.exec("PRAGMA user_version = 7"));
    }
    const auto before = columns(spool_dir);
    EXPECT_THAT(list_undelivered(spool_dir, now_secs()).value(), ElementsAre(SpoolRow{1, "a", "waiting", 5})) << version;
    EXPECT_EQ(columns(spool_dir), before) << version;
    // Version 7 must not be lowered to 2, or a newer listener would later upgrade a table that
    // already has its layout.
    EXPECT_EQ(user_version(spool_dir), version);
  }
}

// A spool of version 1 gains the columns of an event's kind; the rows it
// held read as of unknown kind, what was queued since as what it is.
TEST_F(SpoolTest, AVersionOneSpoolGainsKindsAndItsRowsReadAsUnknown) {
  std::filesystem::create_directories(dir);
  {
    auto db = raw();
    ASSERT_TRUE(db.exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
                        "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
                        "INSERT INTO messages (from_id, body, created_at) VALUES ('alpha', 'old', 1);"
                        "PRAGMA user_version = 1"));
  }
  // Queuing opens the spool and so performs the upgrade: the old row gets no kind, while the new
  // one is stored with its own.
  ASSERT_TRUE(enqueue_message(dir, "b", "new", now_secs()));
  EXPECT_EQ(user_version(dir), 2);
  const auto read = read_pending(dir, now_secs());
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->messages.size(), 2u);
  EXPECT_EQ(read->messages[0].event.kind, EventKind::unknown);
  EXPECT_EQ(read->messages[0].event.body, "old");
  EXPECT_EQ(read->messages[1].event, message_event("b", "new"));
}

// Each kind of event reads back as it was queued, with its fields.
TEST_F(SpoolTest, EventsReadBackWithTheirKindAndFields) {
  // The body looks like event markup on purpose. The kind comes from its own column, so the text
  // must not turn this message into something else.
  Event message = message_event("web", "see <EVENT x>");
  message.msg_id = "k3v9x2m";
  message.re = "a8d7f3q";
  Event alarm{EventKind::alarm, "alpha", "TIMED PULSE (target=T1; fired=T2): up", {}, {}, {"T1", "T2", "up"}};
  const Event record{EventKind::record, "alpha", "<EVENT type=\"file_drop\"></EVENT>", {}, {}, {}};
  // Both events are queued by one call and get ids 1 and 2 in the order given.
  ASSERT_TRUE(enqueue_all(dir, {message, alarm}, now_secs()));
  ASSERT_TRUE(enqueue_event(dir, record, now_secs()));
  const auto read = read_pending(dir, now_secs());
  ASSERT_TRUE(read) << read.error().message();
  // Whole rows are compared, so a field lost or stored under the wrong kind would show. The
  // alarm's target, fired time and text must return separately from its body.
  EXPECT_THAT(read->messages, ElementsAre(PendingRow{1, kT, message}, PendingRow{2, kT, alarm}, PendingRow{3, kT, record}));

  // An alarm without its fields cannot be shown; a kind of a later listener
  // is read as a message.
  ASSERT_TRUE(raw().exec("INSERT INTO messages (from_id, body, created_at, kind) VALUES ('alpha', 'x', 1, 'alarm');"
                         "INSERT INTO messages (from_id, body, created_at, kind) VALUES ('w', 'y', 1, 'poll')"));
  // Nothing has been marked yet, so the first three rows are read again along with the two planted
  // ones, which have ids 4 and 5.
  const auto more = read_pending(dir, now_secs());
  ASSERT_TRUE(more) << more.error().message();
  // An alarm whose fields are NULL is reported with the same wording as one whose fields are not
  // valid text.
  EXPECT_THAT(more->unreadable, ElementsAre(UnreadableRow{4, "its alarm is not UTF-8 text"}));
  EXPECT_EQ(more->messages.back().event, message_event("w", "y"));
}

TEST_F(SpoolTest, EachPendingRowIsTakenOnceInQueueOrder) {
  ASSERT_TRUE(enqueue_message(dir, "a", "hi", now_secs()));
  EXPECT_EQ(count_pending(dir, now_secs()), 1);
  // The flag lets a consumer notice new messages without opening the database.
  EXPECT_TRUE(std::filesystem::exists(dir / kHasMessagesFlag));
  ASSERT_TRUE(enqueue_message(dir, "", "no sender", now_secs()));
  ASSERT_TRUE(enqueue_message(dir, "c", "line one\nline two", now_secs()));
  EXPECT_EQ(count_pending(dir, now_secs()), 3);

  EXPECT_THAT(take_pending(dir), ElementsAre(SpoolRow{1, "a", "hi", kT}, SpoolRow{2, "", "no sender", kT},
                                            SpoolRow{3, "c", "line one\nline two", kT}));
  EXPECT_THAT(take_pending(dir), IsEmpty());
  EXPECT_EQ(count_pending(dir, now_secs()), 0);
  // Delivered rows stay in the table.
  EXPECT_EQ(stored_ids(dir).size(), 3u);
}

TEST_F(SpoolTest, ReadPendingMarksNothingAndTheMarkTakesExactlyTheRowsRead) {
  ASSERT_TRUE(enqueue_message(dir, "a", "one", now_secs()));
  ASSERT_TRUE(enqueue_message(dir, "", "two\n", now_secs()));
  // This deferred row gets id 3 and must show up in neither read, which explains the jump from 2
  // to 4 below.
  insert_raw(dir, "deferred", kT, 0, 0, 1);
  const auto read = read_pending(dir, now_secs());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_THAT(rows_of(read->messages),
              ElementsAre(SpoolRow{1, "a", "one", kT}, SpoolRow{2, "", "two\n", kT}));
  EXPECT_EQ(read_pending(dir, now_secs()).value().messages, read->messages);  // read again: still pending

  ASSERT_TRUE(enqueue_message(dir, "b", "queued after the read", now_secs()));
  // Row 4 arrived between the read and the mark. The mark names its ids, so row 4 stays pending;
  // marking whatever is pending at that moment would lose it unseen.
  ASSERT_TRUE(mark_delivered(dir, {1, 2}, now_secs()));
  EXPECT_THAT(rows_of(read_pending(dir, now_secs()).value().messages), ElementsAre(SpoolRow{4, "b", "queued after the read", kT}));
}

// A row that cannot be handed out as text is named, not skipped in silence,
// and stays pending and listed; the rows around it are read as usual.
TEST_F(SpoolTest, RowsThatAreNotTextAreNamedAndKept) {
  ASSERT_TRUE(enqueue_message(dir, "a", "before", now_secs()));
  // The byte FF never occurs in UTF-8. Queuing accepts it all the same, and the problem comes up
  // only when the row is read.
  ASSERT_TRUE(enqueue_message(dir, "b", std::string("bad \xFF byte"), now_secs()));
  // C3 opens a two-byte sequence that is never completed. Binding it as a parameter puts the raw
  // byte into the sender column.
  ASSERT_TRUE(raw(dir).execute("INSERT INTO messages (from_id, body, created_at) VALUES (?1, 'x', 0)",
                               std::string("\xC3")));
  ASSERT_TRUE(enqueue_message(dir, "c", "after", now_secs()));
  const auto read = read_pending(dir, now_secs());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_THAT(rows_of(read->messages),
              ElementsAre(SpoolRow{1, "a", "before", kT}, SpoolRow{4, "c", "after", kT}));
  EXPECT_THAT(read->unreadable, ElementsAre(UnreadableRow{2, "its body is not UTF-8 text"},
                                            UnreadableRow{3, "its sender is not UTF-8 text"}));
  ASSERT_TRUE(mark_delivered(dir, {1, 4}, now_secs()));
  // Rows 2 and 3 still count as pending: they were never handed out, so they were not marked
  // either.
  EXPECT_EQ(count_pending(dir, now_secs()), 2);
}

TEST_F(SpoolTest, RowsKeepSenderBodyAndCreationTime) {
  ASSERT_TRUE(enqueue_message(dir, "a", "first", now_secs()));
  fake.advance(std::chrono::seconds(7));
  ASSERT_TRUE(enqueue_message(dir, "", "second\n", now_secs()));
  // Empty views with no buffer behind them are empty texts all the same.
  const auto stored = enqueue_message(dir, std::string_view{}, std::string_view{}, now_secs());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_THAT(take_pending(dir), ElementsAre(SpoolRow{1, "a", "first", kT}, SpoolRow{2, "", "second\n", kT + 7},
                                            SpoolRow{3, "", "", kT + 7}));
}

TEST_F(SpoolTest, RowsExpireOnlyAfterTheirLastSecond) {
  using Purge = std::function<bool(const std::filesystem::path&)>;
  // Listing and marking both remove expired rows as they go. The mark names row 3, which has no
  // lifetime, so it does not touch the rows whose expiry is tested.
  const std::pair<const char*, Purge> purgers[] = {
      {"listing", [](const auto& d) { return list_undelivered(d, now_secs()).has_value(); }},
      {"mark", [](const auto& d) { return mark_delivered(d, {3}, now_secs()).has_value(); }},
  };
  for (const auto& [name, purge] : purgers) {
    SCOPED_TRACE(name);
    const std::filesystem::path spool = temp.path() / name;
    // The previous round left the clock at kT + 61, and each round starts again at kT with a spool
    // of its own.
    fake.set_unix_seconds(kT);
    insert_raw(spool, "lives 60 s", kT, 60, 0, 0);          // id 1
    insert_raw(spool, "delivered, lives 60 s", kT, 60, 1, 0);  // id 2
    // Rows 3 and 4 were created at second 0 and would be long gone if their lifetimes counted.
    // Zero and negative values mean that a row does not expire.
    insert_raw(spool, "no lifetime", 0, 0, 0, 0);             // id 3
    insert_raw(spool, "negative lifetime", 0, -5, 0, 0);      // id 4

    fake.set_unix_seconds(kT + 60);
    // At exactly 60 seconds row 1 is still alive. It counts along with rows 3 and 4, while row 2
    // is left out because it was delivered.
    EXPECT_EQ(count_pending(spool, now_secs()), 3);
    EXPECT_EQ(list_undelivered(spool, now_secs()).value().size(), 3u);  // its purge removes nothing yet
    EXPECT_THAT(stored_ids(spool), ElementsAre(1, 2, 3, 4));

    fake.set_unix_seconds(kT + 61);
    // One second later row 1 has expired, so only rows 3 and 4 count.
    EXPECT_EQ(count_pending(spool, now_secs()), 2);
    EXPECT_THAT(stored_ids(spool), ElementsAre(1, 2, 3, 4));  // counting does not purge
    ASSERT_TRUE(purge(spool));
    // The purge deletes rows 1 and 2, so delivery does not exempt a row from its lifetime.
    EXPECT_THAT(stored_ids(spool), ElementsAre(3, 4));
  }
}

TEST_F(SpoolTest, DeferredRowsAreListedButNeitherDrainedNorCounted) {
  insert_raw(dir, "held back", kT, 0, 0, 1);
  ASSERT_TRUE(enqueue_message(dir, "b", "ready", now_secs()));
  // Only "ready" counts, because a listener could not take the deferred row anyway.
  EXPECT_EQ(count_pending(dir, now_secs()), 1);

  const std::vector<SpoolRow> expected{{1, "a", "held back", kT}, {2, "b", "ready", kT}};
  EXPECT_EQ(list_undelivered(dir, now_secs()).value(), expected);
  EXPECT_EQ(list_undelivered(dir, now_secs()).value(), expected);  // listing marks nothing
  EXPECT_EQ(count_pending(dir, now_secs()), 1);

  EXPECT_THAT(take_pending(dir), ElementsAre(SpoolRow{2, "b", "ready", kT}));
  // Taking the ready row leaves the deferred one in the listing, still undelivered.
  EXPECT_EQ(list_undelivered(dir, now_secs()).value(), (std::vector<SpoolRow>{{1, "a", "held back", kT}}));
}

TEST_F(SpoolTest, RowsOfOtherTypesAreSkippedWithoutError) {
  ASSERT_TRUE(enqueue_message(dir, "a", "good", now_secs()));
  {
    auto db = raw();
    // SQLite keeps a value that does not fit the column's declared type: the blob stays a blob in
    // a TEXT column, and 1.5 stays a real in an INTEGER one. Such rows can thus exist, and they
    // must not make a listing or a read fail for the good row.
    ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at) VALUES (X'00FF', 'blob sender', 1);"
                        "INSERT INTO messages (from_id, body, created_at) VALUES ('b', 'real time', 1.5);"));
  }
  EXPECT_THAT(list_undelivered(dir, now_secs()).value(), ElementsAre(SpoolRow{1, "a", "good", kT}));
  EXPECT_THAT(rows_of(read_pending(dir, now_secs()).value().messages), ElementsAre(SpoolRow{1, "a", "good", kT}));
}

TEST_F(SpoolTest, FailedMarkLeavesEveryRowPending) {
  ASSERT_TRUE(enqueue_message(dir, "a", "one", now_secs()));
  ASSERT_TRUE(enqueue_message(dir, "a", "two", now_secs()));
  {
    auto db = raw();
    // The trigger lets row 1 through and refuses row 2, so the mark fails partway. The count of 2
    // below shows that row 1 was put back: a mark takes either all its rows or none.
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id = 2 "
                        "BEGIN SELECT RAISE(ABORT, 'mark refused'); END"));
  }
  const auto marked = mark_delivered(dir, {1, 2}, now_secs());
  ASSERT_FALSE(marked.has_value());
  // SQLite reports RAISE(ABORT) as a constraint error, and the trigger's own message arrives as
  // the context.
  EXPECT_EQ(marked.error(), sqlite::Errc::constraint);
  EXPECT_EQ(marked.error().context, "mark refused");
  EXPECT_EQ(count_pending(dir, now_secs()), 2);

  // With the trigger gone the same rows can be taken, so the failed mark left nothing behind that
  // blocks a retry.
  ASSERT_TRUE(raw().exec("DROP TRIGGER refuse"));
  EXPECT_THAT(take_pending(dir), ElementsAre(SpoolRow{1, "a", "one", kT}, SpoolRow{2, "a", "two", kT}));
}

// Each public operation, reduced to "did it fail".
const std::pair<const char*, std::function<bool(const std::filesystem::path&)>> kOperations[] = {
    {"enqueue", [](const auto& d) { return !enqueue_message(d, "a", "hi", now_secs()); }},
    {"read", [](const auto& d) { return !read_pending(d, now_secs()); }},
    {"mark", [](const auto& d) { return !mark_delivered(d, {1}, now_secs()); }},
    {"count", [](const auto& d) { return !count_pending(d, now_secs()); }},
    {"list", [](const auto& d) { return !list_undelivered(d, now_secs()); }},
};

TEST_F(SpoolTest, FileThatIsNotADatabaseFailsEveryOperationAndStaysAsItWas) {
  const std::string garbage = "this is a plain text file, not SQLite\n";
  testing::write_text(dir / kSpoolFileName, garbage);
  for (const auto& [name, fails] : kOperations) {
    EXPECT_TRUE(fails(dir)) << name;
  }
  EXPECT_EQ(enqueue_message(dir, "a", "hi", now_secs()).error(), sqlite::Errc::not_a_database);
  // The foreign file must survive byte for byte; it is not replaced by a fresh spool.
  EXPECT_EQ(testing::read_text(dir / kSpoolFileName), garbage);
  // A failed queuing must not raise the flag, or the consumer would go looking for a message that
  // was never stored.
  EXPECT_FALSE(std::filesystem::exists(dir / kHasMessagesFlag));
}

// A spool this thread keeps open serves every operation with one connection:
// its log stays beside it between them, and goes when the holder does.
TEST_F(SpoolTest, AKeptSpoolUsesOneConnection) {
  // SQLite keeps its write-ahead log in a file with this suffix and removes it when the last
  // connection closes. Its presence therefore tells whether a connection is still open.
  const std::filesystem::path log = dir / (std::string(kSpoolFileName) + "-wal");
  {
    const KeptSpool kept(dir);
    ASSERT_TRUE(enqueue_message(dir, "a", "first", now_secs()));
    EXPECT_TRUE(std::filesystem::exists(log));
    // The read and the mark inside take_pending are two operations, and both run on the kept
    // connection.
    EXPECT_EQ(take_pending(dir).size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(log));
  }
  // The holder's scope has ended. A log still present here would point to another connection left
  // open.
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(list_undelivered(dir, now_secs()).value().size(), 0u);
}

TEST_F(SpoolTest, DirectoryThatCannotBeMadeFailsEveryOperation) {
  testing::write_text(temp.path() / "plain", "in the way");
  // The first path has a plain file as its parent, the second is that file itself. Neither can
  // become a directory.
  const std::filesystem::path blocked[] = {temp.path() / "plain" / "perch", temp.path() / "plain"};
  for (const auto& target : blocked) {
    for (const auto& [name, fails] : kOperations) {
      EXPECT_TRUE(fails(target)) << name << " in " << target;
    }
  }
  EXPECT_EQ(testing::read_text(temp.path() / "plain"), "in the way");
}

TEST_F(SpoolTest, LockedSpoolFailsAfterTheBusyTimeoutAndKeepsEarlierRows) {
  // Shortens the wait for a locked database to 200 ms, so the expected failure comes quickly.
  const ScopedWaitBounds quick({.database_busy = std::chrono::milliseconds(200)});
  ASSERT_TRUE(enqueue_message(dir, "a", "before", now_secs()));
  // The first message raised the flag. It is removed so that the check below can tell whether the
  // failed queuing raised it again.
  std::filesystem::remove(dir / kHasMessagesFlag);
  {
    auto holder = raw();
    // The open exclusive transaction keeps other connections from writing until holder goes out of
    // scope, which rolls it back and frees the lock.
    ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
    auto queued = enqueue_message(dir, "b", "during", now_secs());
    ASSERT_FALSE(queued.has_value());
    EXPECT_EQ(queued.error(), sqlite::Errc::busy) << queued.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir / kHasMessagesFlag));
  }
  // Only the earlier row comes out: the refused message was not stored, and the lock is gone.
  EXPECT_THAT(take_pending(dir), ElementsAre(SpoolRow{1, "a", "before", kT}));
}

TEST_F(SpoolTest, FlagSaysOnceWhetherSomethingWasQueuedSinceTheLastLook) {
  const SpoolFlag flag(dir);
  EXPECT_FALSE(flag.take_down()) << "nothing queued yet (the directory does not even exist)";
  ASSERT_TRUE(enqueue_message(dir, "a", "one", now_secs()));
  EXPECT_TRUE(flag.take_down());
  EXPECT_FALSE(flag.take_down()) << "taken down by the first look";
  flag.raise();
  // The state lives in the file and not in the object, so a second SpoolFlag on the directory sees
  // what the first one raised.
  EXPECT_TRUE(SpoolFlag(dir).take_down()) << "another look at the same directory sees it";
  // A flag that cannot be removed stays "up", so the consumer keeps looking.
  std::filesystem::create_directories(dir / kHasMessagesFlag / "blocker");
  // A directory with an entry in it now stands where the flag file would be, so it cannot simply
  // be removed. Both looks answer true: a needless look costs little, while a false "down" could
  // leave messages waiting.
  EXPECT_TRUE(flag.take_down());
  EXPECT_TRUE(flag.take_down());
}

TEST(ReplyTo, FramesAndSplits) {
  EXPECT_EQ(frame_reply_to("a", "hi"), "__REPLY_TO__:a\nhi");
  // An empty sender gets no header, so the text goes out unchanged.
  EXPECT_EQ(frame_reply_to("", "hi"), "hi");

  // The header counts only at the very start of the text and only when a newline ends it, so
  // "__REPLY_TO__:b" alone is ordinary text. A header with an empty sender is still removed.
  // Newlines at the end of the body are stripped, however many there are, but nothing else is: in
  // "x\n \n" the last newline goes and the space before it stops the trimming, which leaves "x\n
  // ".
  const struct {
    std::string text;
    ReplyTo expected;
  } cases[] = {
      {"__REPLY_TO__:b\nx\n\n", {"b", "x"}},
      {"plain\n", {"", "plain"}},
      {"__REPLY_TO__:b", {"", "__REPLY_TO__:b"}},
      {"__REPLY_TO__:b\nline one\nline two\n", {"b", "line one\nline two"}},
      {"__REPLY_TO__:\nbody", {"", "body"}},
      {"__REPLY_TO__:b\n", {"b", ""}},
      {"x\n \n", {"", "x\n "}},
      {" __REPLY_TO__:b\nx", {"", " __REPLY_TO__:b\nx"}},
      {"", {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_reply_to(c.text), c.expected) << c.text;
    // The in-place variant gets a copy of its own to work on, and both variants must agree on each
    // case.
    EXPECT_EQ(split_reply_to_in_place(std::string(c.text)), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace tandrel
