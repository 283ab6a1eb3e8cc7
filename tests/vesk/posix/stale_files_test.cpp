// Whatever is found where the home keeps a file, nothing waits on it: a FIFO
// planted as the claims file, a record or a database holds up no hook, no
// session's listener and no listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/layout/layout.h"
#include "common/store/registry.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/vesk_home.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

class StaleFiles : public ::testing::Test, protected VeskHome {
 protected:
  void SetUp() override { std::filesystem::create_directories(home() / "veskery"); }

  static void plant_fifo(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }

  Env session_env() const {
    return env({{"CLAUDE_CODE_SESSION_ID", "session-a"}, {"CLAUDE_PID", std::to_string(client_->pid())}});
  }

  // Runs vesk in the project folder as the session's client runs it; a run
  // that waits on a FIFO never ends and fails here.
  Finished run_in_session(const std::vector<std::string>& arguments) const {
    ChildProcess child(vesk_executable(), arguments, session_env(), project_);
    const auto status = child.wait(10s);
    EXPECT_TRUE(status) << "vesk " << arguments.front() << " still runs";
    return {status.value_or(-1), child.out(), child.err()};
  }

  std::unique_ptr<ChildProcess> start_session_listener() const {
    return std::make_unique<ChildProcess>(vesk_executable(), std::vector<std::string>{"session", "--interval-ms", "50"},
                                          session_env(), project_);
  }

  std::filesystem::path project_ = [this] {
    std::filesystem::create_directories(dir_.path() / "proj");
    return dir_.path() / "proj";
  }();
  std::unique_ptr<ChildProcess> client_ =
      std::make_unique<ChildProcess>("/bin/sleep", std::vector<std::string>{"120"});
  ScopedEnv no_own_session_{"VESK_SESSION_ID", std::nullopt};
  ScopedEnv no_project_{"CLAUDE_PROJECT_DIR", std::nullopt};
};

TEST_F(StaleFiles, AFifoAsTheClaimsFileHoldsUpNoHookAndNoSessionListener) {
  plant_fifo(home() / "sessions.json");
  for (const char* event : {"SessionStart", "UserPromptSubmit", "Stop", "SessionEnd"}) {
    SCOPED_TRACE(event);
    EXPECT_EQ(run_in_session({"hook", event}).status, 0);
  }
  auto listener = start_session_listener();
  EXPECT_TRUE(listener->wait_for_err("READY:proj (", 10s)) << listener->err();
}

TEST_F(StaleFiles, AFifoAsARecordOrADatabaseHoldsUpNoListingAndNoSessionListener) {
  plant_fifo(perch("proj") / "info.json");
  plant_fifo(perch("other") / "info.json");
  plant_fifo(perch("other") / "spool.db");
  const Finished status = run_in_session({"status", "--all"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("other"), std::string::npos) << status.out;
  EXPECT_EQ(run_in_session({"spool", "other"}).status, 1);

  auto listener = start_session_listener();
  EXPECT_TRUE(listener->wait_for_err("READY:proj (", 10s)) << listener->err();
}

// A FIFO as the registry is no registry: a listener sets it aside, as it
// does a damaged one, and registers in a fresh one.
TEST_F(StaleFiles, AFifoAsTheRegistryIsSetAsideByTheNextListener) {
  plant_fifo(home() / "veskery" / ".registry");
  auto listener = start_vesk({"poll", "plain", "listen", "--interval-ms", "50"});
  EXPECT_TRUE(listener->wait_for_err("REGISTRY-ASIDE:plain", 10s)) << listener->err();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!lookup_agent_address("plain", home() / "veskery") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(lookup_agent_address("plain", home() / "veskery")) << listener->err();
}

}  // namespace
}  // namespace tandrel::testing
