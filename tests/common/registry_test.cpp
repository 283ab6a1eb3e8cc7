#include "common/store/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/store/sqlite_db.h"
#include "platform/process.h"
#include "support/helper_process.h"
#include "support/system_fixtures.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using ::testing::HasSubstr;

class RegistryTest : public ::testing::Test {
 protected:
  // Registering does not create the directory, so it has to exist before a test body starts.
  void SetUp() override { std::filesystem::create_directories(veskery); }

  // Opens a new connection on each call. In raw().execute(...) the returned object lives only
  // until the end of that statement.
  sqlite::Database raw() {
    auto db = sqlite::open_shared(veskery / kRegistryFileName);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return std::move(*db);
  }

  // Writes a row as given, bypassing register_agent.
  void put_row(const std::string& id, std::int64_t pid) {
    // Registering first gives the row valid values in the other columns. As it replaces an
    // existing row, a loop can call this again with the same id. A failed ASSERT returns from this
    // helper only, and the calling test goes on.
    ASSERT_TRUE(register_agent(id, "127.0.0.1:1", veskery));
    ASSERT_TRUE(raw().execute("UPDATE agents SET pid = ?2 WHERE id = ?1", id, pid));
  }

  std::vector<AgentRow> rows() {
    auto all = list_agents_unchanged(veskery);
    EXPECT_TRUE(all) << all.error().message();
    return all.value_or(std::vector<AgentRow>{});
  }

  testing::TempDir temp;
  std::filesystem::path veskery = temp.path() / "veskery";
};

using testing::unused_pid;

constexpr int kStartRounds = 20;

// Helper: a listener starting in a new home, kStartRounds times. Arguments:
// its id and a directory. In round r, once <directory>/go-r exists, it
// registers in <directory>/new-r, then writes <directory>/done-r-<id>.
// Exits 0 when every registration worked.
int register_in_each_round(const std::vector<std::string>& args) {
  if (args.size() != 2) return 100;
  const std::filesystem::path dir = args[1];
  int failures = 0;
  for (int round = 0; round < kStartRounds; ++round) {
    const std::string r = std::to_string(round);
    for (int i = 0; i < 30'000 && !std::filesystem::exists(dir / ("go-" + r)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto registered = register_agent(args[0], "127.0.0.1:1", dir / ("new-" + r));
    if (!registered) {
      std::fprintf(stderr, "round %d: %s\n", round, registered.error().message().c_str());
      ++failures;
    }
    testing::write_text(dir / ("done-" + r + "-" + args[0]), "");
  }
  return failures == 0 ? 0 : 1;
}
const testing::HelperRegistration register_helper("register_in_each_round", &register_in_each_round);

// Listeners that start together in a new home all register, though each of
// them may be the first to open the registry.
TEST_F(RegistryTest, ListenersStartingTogetherInANewHomeAllRegister) {
  const std::vector<std::string> ids{"l0", "l1", "l2", "l3"};
  std::vector<std::unique_ptr<testing::HelperProcess>> listeners;
  for (const std::string& id : ids) {
    listeners.push_back(std::make_unique<testing::HelperProcess>(
        "register_in_each_round", std::vector<std::string>{id, temp.path().string()}));
  }
  for (int round = 0; round < kStartRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string r = std::to_string(round);
    std::filesystem::create_directories(temp.path() / ("new-" + r));
    testing::write_text(temp.path() / ("go-" + r), "");
    const auto all_done = [&] {
      return std::ranges::all_of(ids, [&](const std::string& id) {
        return std::filesystem::exists(temp.path() / ("done-" + r + "-" + id));
      });
    };
    for (int i = 0; i < 30'000 && !all_done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(all_done());
    EXPECT_EQ(list_agents_unchanged(temp.path() / ("new-" + r)).value().size(), ids.size());
  }
  for (const auto& listener : listeners) EXPECT_EQ(listener->wait(), 0);
}

TEST_F(RegistryTest, RegisteringAgainReplacesTheWholeRow) {
  ASSERT_TRUE(register_agent("a", "127.0.0.1:1000", veskery));
  // Gives pid and started values that the second registration must visibly overwrite, so that
  // updating the address alone would not pass.
  ASSERT_TRUE(raw().execute("UPDATE agents SET pid = 1, started = 'long ago' WHERE id = 'a'"));
  ASSERT_TRUE(register_agent("b", "127.0.0.1:3000", veskery));

  ASSERT_TRUE(register_agent("a", "127.0.0.1:2000", veskery));
  const auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[0].address, "127.0.0.1:2000");
  EXPECT_EQ(all[0].pid, platform::current_pid());
  EXPECT_NE(all[0].started, "long ago");
  EXPECT_EQ(lookup_agent_address("a", veskery), "127.0.0.1:2000");
  EXPECT_EQ(lookup_agent_pid("a", veskery), platform::current_pid());
  EXPECT_EQ(lookup_agent_address("b", veskery), "127.0.0.1:3000");
}

TEST_F(RegistryTest, UnregisterRemovesOnlyItsRowAndAcceptsAnAbsentId) {
  ASSERT_TRUE(register_agent("a", "127.0.0.1:1000", veskery));
  ASSERT_TRUE(register_agent("b", "127.0.0.1:2000", veskery));
  // Kept as whole rows, so the comparison below also notices a change in a column that no lookup
  // reads.
  const auto before = rows();

  EXPECT_TRUE(unregister_agent("nobody", veskery));
  EXPECT_EQ(rows(), before);

  EXPECT_TRUE(unregister_agent("a", veskery));
  EXPECT_EQ(lookup_agent_address("a", veskery), std::nullopt);
  EXPECT_EQ(lookup_agent_address("b", veskery), "127.0.0.1:2000");
}

TEST_F(RegistryTest, LookupsReadAbsenceFromEveryFailure) {
  ASSERT_TRUE(register_agent("a", "127.0.0.1:1000", veskery));
  EXPECT_EQ(lookup_agent_address("nobody", veskery), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("nobody", veskery), std::nullopt);

  // Stores a blob where text is expected. SQLite keeps blobs as they are in a text column, so the
  // lookup meets a value of the wrong type.
  ASSERT_TRUE(raw().exec("UPDATE agents SET address = X'3132FF' WHERE id = 'a'"));
  EXPECT_EQ(lookup_agent_address("a", veskery), std::nullopt);

  testing::write_text(veskery / kRegistryFileName, "not a database, just text\n");
  // These side files belong to the database just overwritten. Without them SQLite sees the plain
  // text file by itself.
  std::filesystem::remove(veskery / ".registry-wal");
  std::filesystem::remove(veskery / ".registry-shm");
  EXPECT_EQ(lookup_agent_address("a", veskery), std::nullopt);
  EXPECT_EQ(lookup_agent_pid("a", veskery), std::nullopt);
  EXPECT_EQ(register_agent("a", "127.0.0.1:1000", veskery).error(), sqlite::Errc::not_a_database);
  EXPECT_FALSE(unregister_agent("a", veskery).has_value());
}

TEST_F(RegistryTest, MissingDirectoryIsAnErrorAndIsNotCreated) {
  const std::filesystem::path missing = temp.path() / "no-such-dir";
  const auto registered = register_agent("a", "127.0.0.1:1000", missing);
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error(), sqlite::Errc::cant_open) << registered.error().message();
  EXPECT_FALSE(unregister_agent("a", missing).has_value());
  EXPECT_EQ(lookup_agent_address("a", missing), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(RegistryTest, PidMustFitAnUnsigned32BitValue) {
  // The cases sit on both sides of each limit. Cast without a check, -1 would turn into 4294967295
  // and 4294967296 into 0, both believable ids, so they must read as absent instead.
  const struct {
    std::int64_t stored;
    std::optional<std::uint32_t> read;
  } cases[] = {
      {-1, std::nullopt},
      {0, 0u},
      {4294967295, 4294967295u},
      {4294967296, std::nullopt},
  };
  for (const auto& c : cases) {
    put_row("a", c.stored);
    EXPECT_EQ(lookup_agent_pid("a", veskery), c.read) << c.stored;
  }
  // SQLite keeps text that is no number as text, even in an integer column.
  ASSERT_TRUE(raw().exec("UPDATE agents SET pid = 'twelve' WHERE id = 'a'"));
  EXPECT_EQ(lookup_agent_pid("a", veskery), std::nullopt);
}

// A row counts as its process's while that process lives and started no
// later than the row was written: ids are reused.
TEST_F(RegistryTest, PruneDeletesOnlyTheRowOfAGoneProcess) {
  put_row("alive", platform::current_pid());
  put_row("gone", unused_pid());
  // No process can have this id, so the row cannot be tied to a gone process and is kept.
  put_row("unreadable pid", -1);
  put_row("written before we started", platform::current_pid());
  const auto started = platform::process_start_time(platform::current_pid());
  ASSERT_TRUE(started.has_value());
  // This row's process id is running, but the row is dated an hour before that process started, so
  // it must have been written by an earlier holder of the id. The column counts milliseconds,
  // hence the cast.
  const auto hour_before = std::chrono::duration_cast<std::chrono::milliseconds>(
      (*started - std::chrono::hours(1)).time_since_epoch());
  ASSERT_TRUE(raw().execute("UPDATE agents SET registered_ms = ?2 WHERE id = ?1", "written before we started",
                            static_cast<std::int64_t>(hour_before.count())));
  put_row("of an older version", platform::current_pid());
  // Without a registration time only the check for a running process is left, and the row passes
  // it.
  ASSERT_TRUE(raw().execute("UPDATE agents SET registered_ms = NULL WHERE id = ?1", "of an older version"));

  for (const char* id : {"alive", "gone", "unreadable pid", "written before we started", "of an older version", "nobody"}) {
    prune_if_dead(id, veskery);
  }

  const auto remaining = rows();
  // The rows come back sorted by id, not in the order they were put in.
  ASSERT_EQ(remaining.size(), 3u);
  EXPECT_EQ(remaining[0].id, "alive");
  EXPECT_EQ(remaining[1].id, "of an older version");
  EXPECT_EQ(remaining[2].id, "unreadable pid");
}

TEST_F(RegistryTest, StartedIsTheLocalTimestampOfRegistration) {
  // 2025-01-31 14:05:09 in a zone eight hours behind UTC.
  using namespace std::chrono;
  // 14:05:09 plus eight hours is 22:05:09 UTC on the same day.
  const sys_seconds instant = sys_days{2025y / January / 31} + 22h + 5min + 9s;
  FakeClock fake(instant.time_since_epoch().count());
  ScopedClock scoped_clock(fake);
  // A rule written out in full needs no time zone database. Daylight time runs from March to
  // November, so the January date gets the standard offset and the name PST. The zone must be set
  // before registering, which is when the text is made.
  testing::ScopedEnv zone("TZ", "PST8PDT,M3.2.0,M11.1.0");

  ASSERT_TRUE(register_agent("a", "127.0.0.1:1000", veskery));
  EXPECT_EQ(rows().at(0).started, "2025-01-31 14:05:09 PST");
}

}  // namespace
}  // namespace tandrel
