// The vesk command used as a person would: real processes, real files.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "common/registry.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

class ListenerProcess : public ::testing::Test {
 public:
  // Every path of the tool, and the plugin manifest lookup, stay inside dir_.
  std::vector<std::pair<std::string, std::string>> env(
      std::vector<std::pair<std::string, std::string>> more = {}) const {
    std::vector<std::pair<std::string, std::string>> values{
        {"TANDREL_HOME", home().string()},
        {"HOME", dir_.path().string()},
        {"USERPROFILE", dir_.path().string()},
    };
    values.insert(values.end(), more.begin(), more.end());
    return values;
  }

  std::unique_ptr<ChildProcess> vesk(const std::vector<std::string>& arguments,
                                     std::vector<std::pair<std::string, std::string>> more_env = {}) const {
    return std::make_unique<ChildProcess>(vesk_executable(), arguments, env(std::move(more_env)), dir_.path());
  }

  std::unique_ptr<ChildProcess> listen(const std::string& id, std::vector<std::string> extra = {},
                                       std::vector<std::pair<std::string, std::string>> more_env = {}) const {
    std::vector<std::string> arguments{"poll", id, "listen", "--interval-ms", "100"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return vesk(arguments, std::move(more_env));
  }

  // Runs a short command to its end and returns its status.
  int run(const std::vector<std::string>& arguments) const {
    auto child = vesk(arguments);
    const auto status = child->wait(20s);
    EXPECT_TRUE(status.has_value());
    return status.value_or(-1);
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path perch(const std::string& id) const { return home() / "veskery" / id; }

  bool wait_registered(const std::string& id) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (lookup_agent_address(id, home() / "veskery")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TempDir dir_;
};

TEST_F(ListenerProcess, EndsOnEachStopRequestWithTerminatedAndStatusZero) {
  struct Case {
    const char* name;
    std::function<void(ListenerProcess&, ChildProcess&, const std::string&)> stop;
    bool ready_remains;
  };
  const Case cases[] = {
      {"ready deleted", [](ListenerProcess& t, ChildProcess&, const std::string& id) {
         std::filesystem::remove(t.perch(id) / "ready");
       }, false},
      {"stop request", [](ListenerProcess& t, ChildProcess&, const std::string& id) {
         write_text(t.perch(id) / ".stop", "");
       }, false},
      {"interrupt", [](ListenerProcess&, ChildProcess& child, const std::string&) { child.send_signal(SIGINT); },
       false},
      {"terminate", [](ListenerProcess&, ChildProcess& child, const std::string&) { child.send_signal(SIGTERM); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("stop-") + std::to_string(&c - cases);
    auto child = listen(id);
    ASSERT_TRUE(wait_registered(id)) << child->err();
    c.stop(*this, *child, id);
    EXPECT_EQ(child->wait(10s), 0) << child->err();
    EXPECT_NE(child->err().find("\x1b[36m\u2716 TERMINATED:" + id + "\x1b[0m\n"), std::string::npos) << child->err();
    EXPECT_FALSE(lookup_agent_address(id, home() / "veskery").has_value());
    EXPECT_FALSE(std::filesystem::exists(perch(id) / "ready"));
    EXPECT_FALSE(std::filesystem::exists(perch(id) / ".stop"));
  }
}

TEST_F(ListenerProcess, SignoffWrittenWhileRunningStopsAndCleansThePerch) {
  auto child = listen("off");
  ASSERT_TRUE(wait_registered("off")) << child->err();
  write_text(perch("off") / "inbox" / "left.msg", "x");
  write_text(dir_.path() / ".claude" / "off-signoff.md", "done");
  EXPECT_EQ(child->wait(10s), 0) << child->err();
  EXPECT_NE(child->err().find("\x1b[36m\u2716 STOP:off (signoff dropped)\x1b[0m\n"), std::string::npos) << child->err();
  for (const char* gone : {"ready", ".idle-ready", "inbox/left.msg"}) {
    EXPECT_FALSE(std::filesystem::exists(perch("off") / gone)) << gone;
  }
  EXPECT_FALSE(lookup_agent_address("off", home() / "veskery").has_value());
}

TEST_F(ListenerProcess, LifetimeEndPrintsPulseTriggerAndKeepsReady) {
  auto child = listen("life", {"--max-wait-secs", "1"});
  EXPECT_EQ(child->wait(15s), 0) << child->err();
  const std::string out = child->out();
  EXPECT_TRUE(out.starts_with("PULSE_TRIGGER (")) << out;
  EXPECT_TRUE(out.ends_with(")\n")) << out;
  EXPECT_TRUE(std::filesystem::exists(perch("life") / "ready"));
  EXPECT_FALSE(std::filesystem::exists(perch("life") / ".idle-ready"));
  const auto record = nlohmann::json::parse(read_text(perch("life") / "info.json"));
  EXPECT_EQ(record["pid"], "BUSY");
}

TEST_F(ListenerProcess, AlarmAndMessageArriveAsEventRecords) {
  auto child = listen("alpha");
  ASSERT_TRUE(wait_registered("alpha")) << child->err();
  EXPECT_EQ(run({"alarm", "alpha", "+1s", "wake up"}), 0);
  EXPECT_EQ(run({"send", "alpha", "a < b", "--from", "bob"}), 0);
  ASSERT_TRUE(child->wait_for_out("<EVENT type=\"msg\" from=\"bob\">a &lt; b</EVENT>\n", 10s)) << child->out();
  ASSERT_TRUE(child->wait_for_out("\">wake up</EVENT>\n", 10s)) << child->out();
  EXPECT_NE(child->out().find("<EVENT type=\"alarm\" target-time=\""), std::string::npos);
  child->send_signal(SIGINT);
  EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(ListenerProcess, SecondListenerForLiveIdIsRefusedWithoutTouchingThePerch) {
  auto first = listen("dup");
  ASSERT_TRUE(wait_registered("dup")) << first->err();
  write_text(perch("dup") / "inbox" / "keep.msg", "x");
  const std::string record_before = read_text(perch("dup") / "info.json");

  auto second = listen("dup");
  EXPECT_EQ(second->wait(10s), 1);
  EXPECT_EQ(second->err(), "\x1b[31m\u26A0 DUPLICATE:dup already has an active listener (pid " +
                               std::to_string(first->pid()) + ")\x1b[0m\n");
  EXPECT_TRUE(std::filesystem::exists(perch("dup") / "inbox" / "keep.msg"));
  EXPECT_EQ(read_text(perch("dup") / "info.json"), record_before);

  auto taking_over = listen("dup", {"--takeover"});
  EXPECT_TRUE(taking_over->wait_for_err("READY:dup", 10s)) << taking_over->err();
  taking_over->send_signal(SIGINT);
  first->send_signal(SIGINT);
  EXPECT_TRUE(taking_over->wait(10s).has_value());
  EXPECT_TRUE(first->wait(10s).has_value());
}

TEST_F(ListenerProcess, SessionIdComesFromTheEnvironmentWhenSetEvenEmpty) {
  auto with_empty = listen("sess-empty", {"--max-wait-secs", "0"}, {{"VESK_SESSION_ID", ""}});
  EXPECT_EQ(with_empty->wait(10s), 0) << with_empty->err();
  EXPECT_EQ(nlohmann::json::parse(read_text(perch("sess-empty") / "info.json"))["session_id"], "");

  auto generated = listen("sess-unset", {"--max-wait-secs", "0"});
  EXPECT_EQ(generated->wait(10s), 0) << generated->err();
  const std::string session = nlohmann::json::parse(read_text(perch("sess-unset") / "info.json"))["session_id"];
  EXPECT_TRUE(session.ends_with("-" + std::to_string(generated->pid()))) << session;
}

TEST_F(ListenerProcess, BadArgumentsGiveStatusTwoAndWriteNothing) {
  const std::vector<std::vector<std::string>> bad{
      {},
      {"poll"},
      {"poll", "x", "watch"},
      {"poll", "x", "listen", "--interval-ms", "soon"},
      {"poll", "x", "listen", "--live", "--psyche"},
      {"poll", "x", "listen", "--interval-ms", "-1"},
      {"poll", "x", "listen", "--max-wait-secs", "18446744073709551616"},
      {"poll", "x", "listen", "--max-wait-secs", "0x10"},
      {"poll", "", "listen"},
      {"poll", "..", "listen"},
      {"poll", "x-psyche", "listen", "--parent", "../x"},
      {"alarm", "a/b", "+1s", "text"},
      {"send", "", "text"},
      {"spool", "."},
      {"alarm", "x", "whenever", "text"},
      {"alarm", "x"},
      {"send", "x"},
      {"frobnicate"},
  };
  for (const auto& arguments : bad) {
    auto child = vesk(arguments);
    EXPECT_EQ(child->wait(10s), 2) << ::testing::PrintToString(arguments);
    EXPECT_FALSE(child->err().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(home()));
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(run({"poll", "--help"}), 0);
}

}  // namespace
}  // namespace tandrel::testing
