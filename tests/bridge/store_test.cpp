// The bridge's two stores: arrivals kept once in a recipient's spool, and
// the outbox's order and states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/store/spool.h"
#include "common/store/sqlite_db.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "vesk/bridge/arrivals.h"
#include "vesk/bridge/outbox.h"

namespace tandrel::bridge {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Field;
using ::testing::SizeIs;

Arrival arrival(std::string id, std::string from, std::string body) {
  Arrival made;
  made.message_id = std::move(id);
  made.from_id = std::move(from);
  made.body = std::move(body);
  return made;
}

std::vector<SpoolRow> pending(const std::filesystem::path& dir) {
  auto rows = read_pending(dir, now_secs());
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<SpoolRow> listed;
  if (!rows) return listed;
  for (const PendingRow& row : rows->messages) {
    listed.push_back({row.id, row.event.from_id, row.event.body, row.created_at});
  }
  return listed;
}

TEST(Arrivals, AMessageIsQueuedOnceWhateverComesAgain) {
  testing::TempDir dir;
  const std::filesystem::path spool = dir.path() / "web";
  const std::vector<Arrival> first = {arrival("id-1", "api@laptop", "one"), arrival("id-2", "api@laptop", "two"),
                                      arrival("id-1", "api@laptop", "one")};  // a repeat within the batch
  auto kept = keep_arrivals(spool, first, now_secs());
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_THAT(*kept, SizeIs(3));
  EXPECT_FALSE((*kept)[0].earlier);
  EXPECT_FALSE((*kept)[1].earlier);
  EXPECT_TRUE((*kept)[2].earlier);
  EXPECT_EQ((*kept)[2].row_id, (*kept)[0].row_id);
  const auto rows = pending(spool);
  ASSERT_THAT(rows, ElementsAre(Field(&SpoolRow::body, "one"), Field(&SpoolRow::body, "two")));
  EXPECT_EQ(rows[0].id, (*kept)[0].row_id);
  EXPECT_EQ(rows[1].id, (*kept)[1].row_id);
  EXPECT_EQ(rows[0].from_id, "api@laptop");

  // The server sends them again (the bridge stopped before acknowledging),
  // after the listener has shown them, and with one new one.
  ASSERT_TRUE(mark_delivered(spool, {rows[0].id, rows[1].id}, now_secs()));
  auto again =
      keep_arrivals(spool, {arrival("id-2", "api@laptop", "two"), arrival("id-3", "api@laptop", "three")}, now_secs());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)[0].earlier);
  EXPECT_EQ((*again)[0].row_id, rows[1].id);
  EXPECT_FALSE((*again)[1].earlier);
  EXPECT_THAT(pending(spool), ElementsAre(Field(&SpoolRow::body, "three")));
}

TEST(Arrivals, ASpoolThatCannotTakeThemKeepsNoneAndRecordsNone) {
  testing::TempDir dir;
  const std::filesystem::path spool = dir.path() / "web";
  ASSERT_TRUE(platform::create_directories(spool, true));
  ASSERT_TRUE(platform::write_file(spool / kSpoolFileName, "this is not a database, and is long enough to be read"));
  EXPECT_FALSE(keep_arrivals(spool, {arrival("id-1", "a@b", "one")}, now_secs()));
  std::filesystem::remove(spool / kSpoolFileName);
  // Nothing was recorded: the message is kept when it comes again.
  auto kept = keep_arrivals(spool, {arrival("id-1", "a@b", "one")}, now_secs());
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE((*kept)[0].earlier);
  EXPECT_THAT(pending(spool), SizeIs(1));
}

TEST(Arrivals, ARecordForgottenLetsTheSameIdBeKeptAgain) {
  testing::TempDir dir;
  const std::filesystem::path spool = dir.path() / "web";
  ASSERT_TRUE(keep_arrivals(spool, {arrival("old", "a@b", "one")}, 1000));
  ASSERT_TRUE(keep_arrivals(spool, {arrival("new", "a@b", "two")}, 5000));
  ASSERT_TRUE(forget_arrivals_before(spool, 2000));
  EXPECT_FALSE((*keep_arrivals(spool, {arrival("old", "a@b", "one")}, 6000))[0].earlier);
  EXPECT_TRUE((*keep_arrivals(spool, {arrival("new", "a@b", "two")}, 6000))[0].earlier);
}

class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() {
    auto opened = Outbox::open(dir.path() / "bridge" / "outbox.db");
    EXPECT_TRUE(opened) << opened.error().message();
    outbox.emplace(std::move(*opened));
  }
  void add(const std::string& id) {
    OutboxMessage message;
    message.id = id;
    message.to_host = "devbox";
    message.to_id = "web";
    message.from_id = "api";
    message.body = "body of " + id;
    message.created_ms = 1000;
    ASSERT_TRUE(outbox->add(message));
  }
  DeliveryState state(const std::string& id) { return outbox->find(id).value().state; }

  testing::TempDir dir;
  std::optional<Outbox> outbox;
};

TEST_F(OutboxTest, WaitsInOrderUntilStoredAndIsPrivate) {
  for (const char* id : {"a", "b", "c"}) add(id);
  auto waiting = outbox->waiting(2);
  ASSERT_TRUE(waiting);
  EXPECT_THAT(*waiting, ElementsAre(Field(&OutboxMessage::id, "a"), Field(&OutboxMessage::id, "b")));
  ASSERT_TRUE(outbox->apply({{"a", DeliveryState::stored, {}}, {"unknown", DeliveryState::stored, {}}}, 2000));
  EXPECT_THAT(*outbox->waiting(10), ElementsAre(Field(&OutboxMessage::id, "b"), Field(&OutboxMessage::id, "c")));
  EXPECT_EQ(outbox->count_waiting().value_or(-1), 2);
  const auto mode = std::filesystem::status(dir.path() / "bridge" / "outbox.db").permissions();
  EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST_F(OutboxTest, AReceiptThatComesLateMovesNothingBack) {
  add("m");
  const auto moved = outbox->apply({{"m", DeliveryState::shown, {}}}, 2000);
  ASSERT_TRUE(moved);
  EXPECT_THAT(*moved, ElementsAre(AllOf(Field(&OutboxMessage::id, "m"), Field(&OutboxMessage::state, DeliveryState::shown),
                                        Field(&OutboxMessage::body, "body of m"))));
  const auto late = outbox->apply({{"m", DeliveryState::stored, {}}, {"m", DeliveryState::queued, {}}}, 3000);
  ASSERT_TRUE(late);
  EXPECT_THAT(*late, IsEmpty());
  EXPECT_EQ(state("m"), DeliveryState::shown);
  add("r");
  ASSERT_TRUE(outbox->apply({{"r", DeliveryState::refused, "no such id on devbox"}}, 2000));
  EXPECT_EQ(outbox->find("r")->detail, "no such id on devbox");
}

TEST(OutboxForm, AnOutboxWrittenBeforeMessagesHadIdsKeepsItsRowsAndTakesIds) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "bridge" / "outbox.db";
  {
    ASSERT_TRUE(platform::create_directories(file.parent_path(), true));
    auto db = sqlite::open_shared(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE outgoing (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
                         "to_host TEXT NOT NULL, to_id TEXT NOT NULL, from_id TEXT NOT NULL, body TEXT NOT NULL, "
                         "created_ms INTEGER NOT NULL, state TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '', "
                         "updated_ms INTEGER NOT NULL); "
                         "CREATE TABLE watched (id TEXT PRIMARY KEY, from_host TEXT NOT NULL, to_id TEXT NOT NULL, "
                         "spool_dir TEXT NOT NULL, row_id INTEGER NOT NULL, kept_ms INTEGER NOT NULL, "
                         "told_queued INTEGER NOT NULL DEFAULT 0); "
                         "INSERT INTO outgoing (id, to_host, to_id, from_id, body, created_ms, state, updated_ms) "
                         "VALUES ('old', 'devbox', 'web', 'api', 'from before', 1, 'waiting', 1)"));
  }
  for (int open = 0; open < 2; ++open) {  // brought up to date once; the second open finds it so
    auto outbox = Outbox::open(file);
    ASSERT_TRUE(outbox) << outbox.error().message();
    EXPECT_EQ(outbox->find("old").value().body, "from before");
    EXPECT_EQ(outbox->find("old")->msg_id, "");
  }
  auto outbox = Outbox::open(file);
  OutboxMessage message;
  message.id = "k3v9x2m-aaaaaaaaa";
  message.to_host = "devbox";
  message.to_id = "web";
  message.body = "an answer";
  message.msg_id = "k3v9x2m";
  message.re = "7hq2m4n";
  ASSERT_TRUE(outbox->add(message));
  EXPECT_THAT(*outbox->waiting(10), ElementsAre(Field(&OutboxMessage::msg_id, ""),
                                                AllOf(Field(&OutboxMessage::msg_id, "k3v9x2m"),
                                                      Field(&OutboxMessage::re, "7hq2m4n"))));
}

TEST_F(OutboxTest, PrunesWhatEndedAndWhatCanNoLongerHearBack) {
  for (const char* id : {"shown", "stored", "waiting"}) add(id);
  ASSERT_TRUE(outbox->apply({{"shown", DeliveryState::shown, {}}, {"stored", DeliveryState::stored, {}}}, 2000));
  ASSERT_TRUE(outbox->prune(3000, 1000));  // ended before 3000; none stale before 1000
  EXPECT_FALSE(outbox->find("shown"));
  EXPECT_TRUE(outbox->find("stored"));
  ASSERT_TRUE(outbox->prune(3000, 3000));
  EXPECT_FALSE(outbox->find("stored"));
  EXPECT_TRUE(outbox->find("waiting"));  // a waiting message is never dropped
}

}  // namespace
}  // namespace tandrel::bridge
