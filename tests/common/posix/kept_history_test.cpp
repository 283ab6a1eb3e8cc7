// A kept history never outlives its files: here, where files that a
// connection holds open can be removed and replaced beside it.
#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/store/history.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

HistoryMessage shown_message(std::string id, std::string body) {
  HistoryMessage message;
  message.msg_id = std::move(id);
  message.from_id = "api";
  message.to_id = "web";
  message.body = std::move(body);
  return message;
}

std::vector<std::string> bodies_in(const std::filesystem::path& file) {
  const auto messages = read_history(file, HistoryQuery{});
  std::vector<std::string> bodies;
  if (!messages) return {"unreadable: " + messages.error().message()};
  for (const HistoryMessage& message : *messages) bodies.push_back(message.body);
  return bodies;
}

TEST(KeptHistory, FollowsItsFilesAndStaysPrivate) {
  const testing::TempDir temp;
  const std::filesystem::path file = temp.path() / "history.db";
  const std::filesystem::path fresh = temp.path() / "fresh.db";
  KeptHistory kept(file);
  ASSERT_TRUE(kept.record_shown({shown_message("a000001", "first")}, now_secs()));

  // A sender's reservation through a connection of its own, between two
  // writes: the kept connection sees it and marks that row, adding none.
  HistoryMessage sent = shown_message("", "reserved");
  const std::string id = reserve_message(file, sent, now_secs()).value();
  ASSERT_TRUE(kept.record_shown({shown_message(id, "reserved")}, now_secs()));
  EXPECT_EQ(bodies_in(file), (std::vector<std::string>{"first", "reserved"}));

  // Replaced by another history, the old one's log taken away with it (a
  // log left beside another file would be read as that file's): the next
  // write is in the new file.
  ASSERT_TRUE(record_shown(fresh, {shown_message("b000001", "elsewhere")}, now_secs()));
  for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(temp.path() / (std::string("history.db") + side));
  std::filesystem::rename(fresh, file);
  ASSERT_TRUE(kept.record_shown({shown_message("a000002", "second")}, now_secs()));
  EXPECT_EQ(bodies_in(file), (std::vector<std::string>{"elsewhere", "second"}));

  // Removed with its log: the next write makes a fresh file, private to the
  // user, and a prune works on that one.
  for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(temp.path() / (std::string("history.db") + side));
  ASSERT_TRUE(kept.record_shown({shown_message("a000003", "third")}, now_secs()));
  EXPECT_EQ(bodies_in(file), (std::vector<std::string>{"third"}));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(kept.prune(now_secs() + 1).value(), 1);
  EXPECT_EQ(bodies_in(file), std::vector<std::string>{});

  // A home without a history gets none from a prune.
  for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(temp.path() / (std::string("history.db") + side));
  EXPECT_EQ(kept.prune(now_secs()).value(), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace tandrel
