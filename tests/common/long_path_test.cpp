// A home deeper than the 260 characters that Windows paths were once held
// to: every kind of file of the tool works there.
#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/store/registry.h"
#include "common/store/spool.h"
#include "platform/path_text.h"
#include "support/temp_dir.h"
#include "vesk/alarms/new_alarm.h"
#include "vesk/listener/poll_loop.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {
namespace {

TEST(LongPaths, AHomeDeeperThan260CharactersHoldsEverything) {
  testing::TempDir dir;
  std::filesystem::path home = dir.path();
  while (platform::path_to_utf8(home).size() <= 300) home /= std::string(40, 'd');
  testing::ScopedEnv tandrel_home("TANDREL_HOME", platform::path_to_utf8(home));
  ScopedOutputCapture output;

  ASSERT_TRUE(create_alarm("deep", 1, "overdue"));
  ASSERT_EQ(load_pulse_file(testing::env_home().pulse_file("deep")).alarms.size(), 1u);
  ASSERT_TRUE(enqueue_message(testing::env_home().perch("deep").dir, "a", "waiting", now_secs()).has_value());
  ASSERT_TRUE(register_agent("other", "127.0.0.1:1", testing::env_home().veskery()));
  EXPECT_EQ(lookup_agent_address("other", testing::env_home().veskery()), "127.0.0.1:1");

  // A listener's start there: perch, record, history, spool, pulse file.
  PollOptions options;
  options.vesk_id = "deep";
  options.takeover = true;
  options.one_shot = true;
  EXPECT_EQ(run_poll_loop(options).exit_status, 0);
  EXPECT_NE(output.out().find("waiting</EVENT>"), std::string::npos) << output.err();
  EXPECT_TRUE(std::filesystem::exists(testing::env_home().perch("deep").dir / "info.json"));
  EXPECT_TRUE(std::filesystem::exists(testing::env_home().perch("deep").dir / "ready"));
}

}  // namespace
}  // namespace tandrel
