// A registry that cannot serve as one at all stops no listener: the first
// listener to start sets it aside and starts a fresh one, and the listeners
// that were running join the fresh one again.
#include <gtest/gtest.h>

#include <thread>

#include "common/layout/layout.h"
#include "common/store/registry.h"
#include "common/store/sqlite_db.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/vesk_home.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

class RegistryAside : public ::testing::Test, protected VeskHome {
 protected:
  std::filesystem::path veskery() const { return home() / "veskery"; }
  std::filesystem::path registry() const { return veskery() / kRegistryFileName; }

  std::unique_ptr<ChildProcess> listen(const std::string& id) const {
    return start_vesk({"poll", id, "listen", "--interval-ms", "50", "--max-wait-secs", "60"});
  }

  bool registered(const std::string& id) const {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!lookup_agent_address(id, veskery())) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The files that an unusable registry was moved to, with their content.
  std::vector<std::filesystem::path> asides() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(veskery())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".registry.unreadable-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
};

// A registry written over in place, as a crash or another program may leave
// it: the running listener keeps its open file, a new one meets the damage.
void spoil(const std::filesystem::path& registry, const std::string& how) {
  if (how == "garbage") {
    write_text(registry, "not a database, just text\n");
  } else if (how == "truncated") {
    // The header of a database and nothing after it.
    std::string text = read_text(registry);
    ASSERT_GE(text.size(), 100u);
    write_text(registry, text.substr(0, 100));
  } else {
    ASSERT_EQ(how, "directory");
    // Put in place whole: the running listener makes a fresh registry when
    // it sees the file go, so the file is removed and the directory renamed
    // into its place until the directory is what stands there.
    const std::filesystem::path made = registry.parent_path() / "made-elsewhere";
    std::filesystem::create_directories(made / "inside");
    std::error_code error;
    for (int attempt = 0; attempt < 100 && !std::filesystem::is_directory(registry / "inside"); ++attempt) {
      std::filesystem::remove(registry, error);
      std::filesystem::rename(made, registry, error);
      if (error) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::is_directory(registry / "inside"));
  }
  for (const char* side : {"-wal", "-shm"}) {
    std::filesystem::remove(registry.string() + side);
  }
}

TEST_F(RegistryAside, ANewListenerSetsAnUnusableRegistryAsideAndTheRunningOnesJoinTheFreshOne) {
  for (const std::string how : {"garbage", "truncated", "directory"}) {
    SCOPED_TRACE(how);
    auto first = listen("first-" + how);
    ASSERT_TRUE(registered("first-" + how)) << first->err();
    const auto address = lookup_agent_address("first-" + how, veskery());
    spoil(registry(), how);

    auto second = listen("second-" + how);
    ASSERT_TRUE(registered("second-" + how)) << second->err();
    EXPECT_TRUE(second->wait_for_err("REGISTRY-ASIDE:second-" + how, 5s)) << second->err();
    const auto set_aside = asides();
    ASSERT_EQ(set_aside.size(), 1u);
    if (how == "garbage") {
      EXPECT_EQ(read_text(set_aside.front()), "not a database, just text\n");
    } else if (how == "directory") {
      EXPECT_TRUE(std::filesystem::is_directory(set_aside.front() / "inside"));
    }
    // The listener that ran before is in the fresh registry again, with the
    // address it listens on.
    EXPECT_TRUE(registered("first-" + how)) << first->err();
    EXPECT_EQ(lookup_agent_address("first-" + how, veskery()), address);
    EXPECT_EQ(lookup_agent_pid("first-" + how, veskery()), static_cast<std::uint32_t>(first->pid()));

    for (const std::string& id : {"first-" + how, "second-" + how}) write_text(perch(id) / ".stop", "");
    EXPECT_EQ(first->wait(15s), 0);
    EXPECT_EQ(second->wait(15s), 0);
    for (const auto& aside : set_aside) std::filesystem::remove_all(aside);
  }
}

}  // namespace
}  // namespace tandrel::testing
