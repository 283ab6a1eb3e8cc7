// What every vesk command refuses: a home that is not private to the user and
// ids that would leave their place under veskery; and what it creates: files
// private to the user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/layout/home_privacy.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/vesk_home.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kUsageStatus = 2;
constexpr int kFaultStatus = 1;           // a command stopped by a fault
constexpr int kListenerFaultStatus = 70;  // a listener stopped by a fault

class CommandSafety : public ::testing::Test, protected VeskHome {
 protected:
  Finished run(const std::vector<std::string>& arguments) const { return run_vesk(arguments); }
};

// Each command with the listener id it is given, and the status it ends with
// when the home is refused.
struct CommandForm {
  std::vector<std::string> arguments;  // "ID" stands for the id
  int refused_home_status;
};

const CommandForm kCommands[] = {
    {{"poll", "ID", "listen", "--max-wait-secs", "0"}, kListenerFaultStatus},
    {{"poll", "alpha-psyche", "listen", "--psyche", "--max-wait-secs", "0", "--parent", "ID"}, kListenerFaultStatus},
    {{"alarm", "ID", "+1h", "wake"}, kFaultStatus},
    {{"send", "ID", "hello", "--from", "bob"}, kFaultStatus},
    {{"alarms", "ID"}, kFaultStatus},
    {{"spool", "ID"}, kFaultStatus},
    {{"status"}, kFaultStatus},
    {{"status", "ID"}, kFaultStatus},
};

std::vector<std::string> with_id(std::vector<std::string> arguments, const std::string& id) {
  for (std::string& argument : arguments) {
    if (argument == "ID") argument = id;
  }
  return arguments;
}

TEST_F(CommandSafety, EveryCommandRefusesAHomeThatIsNotPrivateAndLeavesItUntouched) {
  // A home in use, with an alarm and a queued message.
  ASSERT_EQ(run({"alarm", "alpha", "+1h", "pending"}).status, 0);
  ASSERT_EQ(run({"send", "--queue", "alpha", "queued"}).status, 0);

  struct Fault {
    std::string dir;  // below the home; empty: the home itself
    mode_t mode;
    uid_t owner;  // 0: our own
    std::string reason;
  };
  std::vector<Fault> faults = {{"", 0777, 0, "is writable by group and others (mode 0777); fix it with: chmod 700 "},
                               {"pulses", 0770, 0, "is writable by group (mode 0770); fix it with: chmod 700 "}};
  if (::geteuid() == 0) faults.push_back({"veskery", 0700, 65534, "is owned by uid 65534, not you (uid 0)"});

  for (const Fault& fault : faults) {
    const std::filesystem::path target = fault.dir.empty() ? home() : home() / fault.dir;
    ASSERT_EQ(::chmod(target.c_str(), fault.mode), 0);
    if (fault.owner != 0) {
      ASSERT_EQ(::chown(target.c_str(), fault.owner, static_cast<gid_t>(-1)), 0);
    }
    const auto before = tree_state(home());
    for (const CommandForm& command : kCommands) {
      const auto arguments = with_id(command.arguments, "alpha");
      SCOPED_TRACE(::testing::Message() << target << ": vesk " << arguments[0] << " " << arguments.back());
      const Finished finished = run(arguments);
      EXPECT_EQ(finished.status, command.refused_home_status) << finished.err;
      EXPECT_NE(finished.err.find(std::string(kNotPrivateMessage) + ": " + target.string() + " " + fault.reason),
                std::string::npos)
          << finished.err;
      EXPECT_EQ(tree_state(home()), before);
    }
    ASSERT_EQ(::chown(target.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  }
  // Made private again, the same home works.
  EXPECT_EQ(run({"alarms", "alpha"}).status, 0);
}

// The same id table as the unit test's, through every command: refused ids
// end with the usage status before the home is even created.
TEST_F(CommandSafety, EveryCommandRefusesIdsThatLeaveTheirPlace) {
  const std::string refused[] = {"..", "..-psyche", "..-w1", "a/b", ".-w2", ".registry"};
  for (const CommandForm& command : kCommands) {
    if (std::find(command.arguments.begin(), command.arguments.end(), "ID") == command.arguments.end()) continue;
    for (const std::string& id : refused) {
      const auto arguments = with_id(command.arguments, id);
      SCOPED_TRACE(::testing::Message() << "vesk " << arguments[0] << " with " << id);
      const Finished finished = run(arguments);
      EXPECT_EQ(finished.status, kUsageStatus);
      EXPECT_NE(finished.err.find("not a listener id: \"" + id + "\""), std::string::npos) << finished.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home()));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "veskery"));
}

// Under the usual umask (022) everything the commands and a listener create
// is private: alarm files, spools with their log files, the registry, the
// listener's record, markers and status, and every directory (0700: the
// perches and inboxes too, whoever made them first).
TEST_F(CommandSafety, CreatedFilesArePrivateToTheUser) {
  ::umask(022);  // children inherit it
  ASSERT_EQ(run({"alarm", "alpha", "+1h", "pending"}).status, 0);
  ASSERT_EQ(run({"send", "--queue", "alpha", "queued"}).status, 0);
  ASSERT_EQ(run({"poll", "beta", "listen", "--max-wait-secs", "0"}).status, 0);
  ASSERT_EQ(run({"send", "--queue", "beta-w1", "for the worker"}).status, 0);

  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    const mode_t mode = info.st_mode & 07777;
    if (S_ISREG(info.st_mode)) {
      ++files;
      EXPECT_EQ(mode, 0600u) << entry.path();
    } else {
      EXPECT_EQ(mode, 0700u) << entry.path();
    }
  }
  EXPECT_GE(files, 8);  // pulse file, two spools, the registry, info.json, ready, status ...
}

}  // namespace
}  // namespace tandrel::testing
