#include "common/records/stop_request.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(StopRequest, TextNamesItsListenerAndAnythingElseNamesNone) {
  for (const StopTarget& target : {StopTarget{42, 1'767'225'600'123}, StopTarget{7}}) {
    EXPECT_EQ(parse_stop_request(stop_request_text(target)), target) << stop_request_text(target);
  }
  for (const char* none : {"", "\n", "stop", "{}", "[1]", R"({"pid":-1})", R"({"pid":4294967296})",
                           R"({"pid":"12"})"}) {
    EXPECT_EQ(parse_stop_request(none), std::nullopt) << none;
  }
  // A start that is not a number is no start: the pid alone names it.
  EXPECT_EQ(parse_stop_request(R"({"pid":9,"started_ms":"x"})"), StopTarget{9});
}

TEST(StopRequest, ATargetNamesOneProcessByItsPidAndStart) {
  struct Case {
    StopTarget target, running;
    bool names;
  };
  const Case cases[] = {
      {{10, 5'000}, {10, 5'000}, true},
      {{10, 5'000}, {10, 5'900}, true},  // two readings of one start
      {{10, 5'000}, {10, 9'000}, false},  // a later process under the same pid
      {{10, 5'000}, {11, 5'000}, false},
      {{10}, {10, 9'000}, true},
      {{10, 5'000}, {10}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(names_process(c.target, c.running), c.names) << c.target.pid;
}

class StopRequestWatchTest : public ::testing::Test {
 protected:
  bool requested_with(const std::string& text, std::optional<StopTarget> stands_in_for = std::nullopt) {
    write_text(request_, text);
    StopRequestWatch watch(request_, stop_target_of(platform::current_pid()), stands_in_for);
    return watch.requested();
  }
  static std::uint32_t ended_pid() {
    testing::HelperProcess ended("exit_with", {"0"});
    (void)ended.wait();
    return ended.pid();
  }

  TempDir dir_;
  std::filesystem::path request_ = dir_.path() / ".stop";
};

TEST_F(StopRequestWatchTest, TakesARequestForItselfOrForAnyone) {
  EXPECT_TRUE(requested_with(""));
  EXPECT_TRUE(requested_with("by hand"));
  EXPECT_TRUE(requested_with(stop_request_text(stop_target_of(platform::current_pid()))));
  // A handoff child takes what was meant for the listener it stands in for.
  const std::uint32_t parent = ended_pid();
  EXPECT_TRUE(requested_with(stop_request_text(StopTarget{parent}), StopTarget{parent}));
  StopRequestWatch none(dir_.path() / "absent", stop_target_of(platform::current_pid()), std::nullopt);
  EXPECT_FALSE(none.requested());
}

TEST_F(StopRequestWatchTest, ARequestLeftBehindByAnEndedListenerIsRemovedUntaken) {
  const std::uint32_t pid = ended_pid();
  EXPECT_FALSE(requested_with(stop_request_text(StopTarget{pid})));
  EXPECT_FALSE(std::filesystem::exists(request_));
  // The same pid, now a later process than the one the request named.
  EXPECT_FALSE(requested_with(stop_request_text(StopTarget{platform::current_pid(), 0})));
  EXPECT_FALSE(std::filesystem::exists(request_));
}

TEST_F(StopRequestWatchTest, ARequestForAnotherListenerThatRunsIsLeftToIt) {
  testing::HelperProcess other("sleep_seconds", {"30"});
  const std::string text = stop_request_text(stop_target_of(other.pid()));
  write_text(request_, text);
  StopRequestWatch watch(request_, stop_target_of(platform::current_pid()), std::nullopt);
  EXPECT_FALSE(watch.requested());
  EXPECT_FALSE(watch.requested());
  EXPECT_EQ(read_text(request_), text);
  // A new request, made for this listener, is seen.
  Perch perch;
  perch.stop_request = request_;
  ASSERT_TRUE(request_stop(perch, platform::current_pid()));
  EXPECT_TRUE(watch.requested());
}

}  // namespace
}  // namespace tandrel
