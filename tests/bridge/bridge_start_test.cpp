// The plugin's start hook starts the home's bridge when bridge.json is
// there and none runs, apart from the session, and only one.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "vesk/bridge/bridge_files.h"

namespace tandrel::bridge {
namespace {

using namespace std::chrono_literals;

class BridgeStart : public ::testing::Test {
 protected:
  BridgeStart() {
    EXPECT_TRUE(platform::create_directories(home.home(), true));
    EXPECT_TRUE(platform::create_directories(home.root() / "proj", true));
    // A server nobody runs: the bridge tries it again and again.
    EXPECT_TRUE(platform::write_file(home.layout().bridge_settings(), R"({"servers":["nats://127.0.0.1:1"],"host":"here"})"));
  }
  ~BridgeStart() override {
    if (const auto state = running_bridge(home.layout().bridge())) {
      ::kill(static_cast<pid_t>(state->pid), SIGKILL);
    }
  }

  int session_start() {
    platform::EnvironmentList env;
    for (const auto& [name, value] : platform::environment()) {
      if (name != "TANDREL_HOME" && name != "CLAUDE_PROJECT_DIR") env.emplace_back(name, value);
    }
    env.emplace_back("TANDREL_HOME", platform::path_to_utf8(home.home()));
    env.emplace_back("CLAUDE_CODE_SESSION_ID", "session-1");
    env.emplace_back("CLAUDE_PID", std::to_string(platform::current_pid()));
    const std::filesystem::path input = home.root() / "hook-input.json";
    EXPECT_TRUE(platform::write_file(input, R"({"session_id":"session-1","hook_event_name":"SessionStart","source":"startup","cwd":")" +
                                                platform::path_to_utf8(home.root() / "proj") + "\"}"));
    auto child = platform::spawn(platform::SpawnRequest{VESK_EXECUTABLE_PATH, {"hook", "SessionStart"}, env,
                                                        home.root() / "proj", platform::StreamTarget::to_file(input),
                                                        platform::StreamTarget::null_device(),
                                                        platform::StreamTarget::to_file(home.root() / "hook-err")});
    EXPECT_TRUE(child) << child.error().message();
    return child ? child->wait().value_or(-1) : -1;
  }

  std::optional<BridgeState> bridge_within(std::chrono::milliseconds bound) {
    for (const auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
      if (auto state = running_bridge(home.layout().bridge())) return state;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  testing::TestHome home;
};

TEST_F(BridgeStart, TheStartHookStartsOneBridgeApartFromTheSession) {
  ASSERT_EQ(session_start(), 0) << testing::read_text(home.root() / "hook-err");
  const auto first = bridge_within(10s);
  ASSERT_TRUE(first) << testing::read_text(home.layout().bridge().log);
  EXPECT_EQ(first->host, "here");
  EXPECT_NE(testing::read_text(home.layout().bridge().log).find("BRIDGE-READY:here"), std::string::npos);

  // Another session starts: the bridge that runs is the one.
  ASSERT_EQ(session_start(), 0);
  std::this_thread::sleep_for(300ms);
  const auto still = running_bridge(home.layout().bridge());
  ASSERT_TRUE(still);
  EXPECT_EQ(still->pid, first->pid);

  ASSERT_EQ(::kill(static_cast<pid_t>(first->pid), SIGTERM), 0);
  for (int i = 0; i < 100 && platform::process_alive(first->pid); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(platform::process_alive(first->pid));
  EXPECT_NE(testing::read_text(home.layout().bridge().log).find("BRIDGE-STOP:here"), std::string::npos);
}

TEST_F(BridgeStart, NoBridgeJsonNoBridge) {
  std::filesystem::remove(home.layout().bridge_settings());
  ASSERT_EQ(session_start(), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(running_bridge(home.layout().bridge()));
  EXPECT_FALSE(std::filesystem::exists(home.layout().bridge().dir));
}

}  // namespace
}  // namespace tandrel::bridge
