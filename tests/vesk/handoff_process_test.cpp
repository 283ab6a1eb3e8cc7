// Handing over to the installed executable, with real copies of vesk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "common/records/listener_record.h"
#include "common/store/registry.h"
#include "support/child_process.h"
#include "support/kill_process.h"
#include "support/temp_dir.h"
#include "support/vesk_home.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

class Handoff : public ::testing::Test, protected VeskHome {
 protected:
  // A copy of the built executable, installed at dir_/<name>/ under its own
  // file name (vesk, or vesk.exe).
  std::filesystem::path install_copy(const std::string& name) const {
    const std::filesystem::path dir = dir_.path() / name;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(vesk_executable(), dir / vesk_executable().filename());
    return dir / vesk_executable().filename();
  }

  // Asks the listener of the id to stop, as anyone may: its .stop file.
  void request_stop(const std::string& id) const { write_text(dir_.path() / "home" / "veskery" / id / ".stop", ""); }

  // Points the plugin manifest under HOME at an install directory, replacing
  // it by a rename at once, as the client does: the new manifest written
  // beside the old one, which a running listener is told of, then renamed
  // over it. Windows refuses the rename if the listener reads the manifest
  // at that moment, and the client does not try again.
  void install(const std::filesystem::path& executable) const {
    const nlohmann::json manifest = {
        {"plugins", {{"tandrel@fenlow", {{{"installPath", executable.parent_path().string()}}}}}}};
    const std::filesystem::path file = dir_.path() / ".claude" / "plugins" / "installed_plugins.json";
    write_text(file.string() + ".new", manifest.dump());
    std::error_code refused;
    std::filesystem::rename(file.string() + ".new", file, refused);
    ASSERT_FALSE(refused) << refused.message();
  }

  std::unique_ptr<ChildProcess> listen(const std::string& id,
                                       std::vector<std::pair<std::string, std::string>> more_env = {}) const {
    return start_vesk({"poll", id, "listen", "--interval-ms", "100"}, more_env);
  }

  // The pid registered for the id once it differs from not_pid.
  std::optional<std::uint32_t> registered_pid_other_than(const std::string& id, int not_pid) const {
    // A handover takes time and the trampoline may be registered first, so the registry is asked
    // every 20 ms for up to 15 s. A missing entry counts as not yet there.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto pid = lookup_agent_pid(id, home() / "veskery");
      if (pid && static_cast<int>(*pid) != not_pid) return pid;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

// Killing the child, not the trampoline, shows that the child's status is passed on as the
// trampoline's own.
TEST_F(Handoff, ListenerRunsTheInstalledExecutableAndEndsWithItsStatus) {
  const auto installed = install_copy("installed");
  install(installed);
  auto trampoline = listen("hand");
  const auto child_pid = registered_pid_other_than("hand", trampoline->pid());
  ASSERT_TRUE(child_pid.has_value()) << trampoline->err();
  EXPECT_NE(trampoline->err().find("HANDOFF:hand target=" + installed.string()), std::string::npos);

  ASSERT_TRUE(kill_process(*child_pid));
  EXPECT_EQ(trampoline->wait(15s), kKilledStatus) << trampoline->err();
}

// The session id starts with a dash and contains a space, so it arrives intact only if it is
// passed as one argument and not read as an option.
TEST_F(Handoff, SuccessorKeepsTheSessionIdAndTheMode) {
  install(install_copy("installed"));
  auto trampoline = start_vesk(
      {"poll", "keep", "listen", "--live", "--interval-ms", "100", "--session-id", "-s 1", "--mode", "work"});
  const auto child_pid = registered_pid_other_than("keep", trampoline->pid());
  ASSERT_TRUE(child_pid.has_value()) << trampoline->err();
  const auto record = read_listener_record(home() / "veskery" / "keep" / "info.json");
  ASSERT_TRUE(record);
  // The record has to be the child's own, or the values below could be left from the trampoline.
  EXPECT_EQ(record->pid.as_number(), child_pid);
  EXPECT_EQ(record->session_id, "-s 1");
  EXPECT_EQ(record->mode, "work");
  EXPECT_EQ(record->state, ListenerState::live);

  request_stop("keep");
  EXPECT_EQ(trampoline->wait(15s), 0) << trampoline->err();
}

// The successor colours its console lines as its predecessor was told to,
// whether the choice came from --color or from NO_COLOR.
TEST_F(Handoff, SuccessorKeepsTheColourChoice) {
  install(install_copy("installed"));
  const struct {
    std::string choice;
    std::vector<std::pair<std::string, std::string>> env;
    bool coloured;
  } cases[] = {
      {"--color=never", {}, false},
      {"--color=always", {{"NO_COLOR", "1"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    auto trampoline = start_vesk({"poll", "tint", "listen", "--interval-ms", "100", c.choice}, c.env);
    const auto child_pid = registered_pid_other_than("tint", trampoline->pid());
    ASSERT_TRUE(child_pid.has_value()) << trampoline->err();
    request_stop("tint");
    EXPECT_EQ(trampoline->wait(15s), 0) << trampoline->err();
    // The child's own lines come after the handoff line: its READY, its end.
    const std::string err = trampoline->err();
    const std::string child_lines = err.substr(err.find("HANDOFF:tint"));
    ASSERT_NE(child_lines.find("TERMINATED:tint"), std::string::npos) << err;
    EXPECT_EQ(child_lines.find("\x1b[") != std::string::npos, c.coloured) << err;
  }
}

// The variable is set but empty: its presence is enough to make the listener end with status 2.
TEST_F(Handoff, WrapperDefersWithStatusTwo) {
  install(install_copy("installed"));
  auto listener = listen("defer", {{"VESK_UNDER_WRAPPER", ""}});
  EXPECT_EQ(listener->wait(15s), 2) << listener->err();
  EXPECT_NE(listener->err().find("HANDOFF_DEFER:defer\n"), std::string::npos) << listener->err();
}

// One trampoline outlives two children. The first ends once the manifest names another executable,
// and the trampoline then starts what is installed at that time, not the target it began with.
TEST_F(Handoff, BubblingChildIsReplacedByWhatIsInstalledThen) {
  const auto first = install_copy("first");
  const auto second = install_copy("second");
  install(first);
  auto trampoline = listen("bubble");
  const auto first_child = registered_pid_other_than("bubble", trampoline->pid());
  ASSERT_TRUE(first_child.has_value()) << trampoline->err();

  install(second);  // the running child now sees another installed executable and bubbles up
  ASSERT_TRUE(trampoline->wait_for_err("HANDOFF_RESPAWN:bubble next=" + second.string(), 15s)) << trampoline->err();
  EXPECT_NE(trampoline->err().find("HANDOFF_BUBBLE:bubble\n"), std::string::npos);
  // Excludes the first child, whose pid may still be registered.
  const auto second_child = registered_pid_other_than("bubble", static_cast<int>(*first_child));
  ASSERT_TRUE(second_child.has_value()) << trampoline->err();

  request_stop("bubble");
  EXPECT_EQ(trampoline->wait(15s), 0) << trampoline->err();
}

}  // namespace
}  // namespace tandrel::testing
