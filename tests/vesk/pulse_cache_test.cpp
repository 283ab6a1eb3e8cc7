#include "vesk/pulse_cache.h"

#include <gtest/gtest.h>

#include "common/file_meta.h"
#include "common/output.h"
#include "support/temp_dir.h"
#include "vesk/new_alarm.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Gives the file a modification time of its own: two writes within one tick
// of the file system's clock may otherwise share one.
// The times lie a day back from the start of the run, in whole seconds:
// times far from now do not survive every system's file times unchanged.
void stamp(const std::filesystem::path& file, std::chrono::seconds offset) {
  static const FileTime base = std::chrono::floor<std::chrono::seconds>(FileTime::clock::now()) - 24h;
  std::filesystem::last_write_time(file, base + offset);
}

std::string debug_of(const std::filesystem::path& file) { return debug_text(modification_time(file)); }

class PulseCacheTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "S.json";
  testing::ScopedEnv trace_{"TANDREL_TRACE", std::nullopt};
};

TEST_F(PulseCacheTest, AWriterAfterTheStartupLoadIsSeenAtTheFirstRefresh) {
  testing::TestHome home;
  const std::filesystem::path file = pulse_file_path("S");
  create_alarm("S", 1, "overdue");
  create_alarm("S", 9'000'000'000, "future");
  // The startup scan fires the overdue alarm; a creator adds one just after.
  const PulseLoad rewritten = remove_fired_alarms(file, {{1, "overdue"}}, {{9'000'000'000, "future"}});
  create_alarm("S", 9'000'000'001, "just after");
  stamp(file, 1s);
  PulseCache cache = start_pulse_cache(rewritten.alarms, rewritten.mtime);
  EXPECT_EQ(cache.alarms.size(), 1u);

  EXPECT_TRUE(refresh_pulse_cache(cache, file));
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{9'000'000'000, "future"}, {9'000'000'001, "just after"}}));

  // Without a rewrite the load's own time serves.
  const PulseLoad unchanged = load_pulse_file(file);
  PulseCache quiet = start_pulse_cache(unchanged.alarms, unchanged.mtime);
  EXPECT_FALSE(refresh_pulse_cache(quiet, file));
}

TEST_F(PulseCacheTest, RefreshFollowsTheFileByItsTime) {
  ScopedOutputCapture capture;
  PulseCache cache = start_pulse_cache({}, std::nullopt);

  EXPECT_FALSE(refresh_pulse_cache(cache, file_)) << "no file before, none now";

  write_pulse_file(file_, {{1, "a"}});
  stamp(file_, 1s);
  EXPECT_TRUE(refresh_pulse_cache(cache, file_)) << "the file appeared";
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{1, "a"}}));
  EXPECT_EQ(cache.mtime, *modification_time(file_));

  EXPECT_FALSE(refresh_pulse_cache(cache, file_)) << "same time";
  cache.alarms.clear();  // not reloaded while the time stays
  EXPECT_FALSE(refresh_pulse_cache(cache, file_));
  EXPECT_TRUE(cache.alarms.empty());

  write_pulse_file(file_, {{1, "a"}, {2, "b"}});
  stamp(file_, 2s);
  EXPECT_TRUE(refresh_pulse_cache(cache, file_)) << "another writer changed it";
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{1, "a"}, {2, "b"}}));

  std::filesystem::remove(file_);
  EXPECT_TRUE(refresh_pulse_cache(cache, file_)) << "the file disappeared";
  EXPECT_TRUE(cache.alarms.empty());
  EXPECT_FALSE(cache.mtime.has_value());
  EXPECT_EQ(capture.out() + capture.err(), "") << "nothing is written while tracing is off";
}

TEST_F(PulseCacheTest, RefreshTracesToStandardErrorWhileTracingIsOn) {
  testing::ScopedEnv trace("TANDREL_TRACE", "1");
  ScopedOutputCapture capture;
  PulseCache cache = start_pulse_cache({}, std::nullopt);
  write_pulse_file(file_, {{1, "a"}, {2, "b"}});
  stamp(file_, 1s);
  const std::string first = debug_of(file_);
  refresh_pulse_cache(cache, file_);
  stamp(file_, 2s);
  refresh_pulse_cache(cache, file_);

  EXPECT_EQ(capture.err(), "[POLL-DEBUG] mtime changed: None -> " + first +
                               "\n"
                               "[POLL-DEBUG] loaded 2 entries from pulse file\n"
                               "[POLL-DEBUG] mtime changed: " +
                               first + " -> " + debug_of(file_) +
                               "\n"
                               "[POLL-DEBUG] loaded 2 entries from pulse file\n");
  EXPECT_EQ(capture.out(), "");
  EXPECT_TRUE(first.starts_with("Some(")) << first;
}

TEST_F(PulseCacheTest, CommitKeepsAlarmsAddedSinceTheLastRefresh) {
  testing::TestHome home;
  const std::filesystem::path file = pulse_file_path("S");
  create_alarm("S", 1, "due");
  create_alarm("S", 500, "later");
  const PulseLoad load = load_pulse_file(file);
  PulseCache cache = start_pulse_cache(load.alarms, load.mtime);

  create_alarm("S", 2, "added meanwhile");  // after the listener's last refresh
  commit_fired_alarms(cache, file, {{1, "due"}}, {{500, "later"}});

  const std::vector<Alarm> expected = {{500, "later"}, {2, "added meanwhile"}};
  EXPECT_EQ(cache.alarms, expected);
  EXPECT_EQ(load_pulse_file(file).alarms, expected);
  EXPECT_EQ(cache.mtime, *modification_time(file));
  EXPECT_FALSE(refresh_pulse_cache(cache, file)) << "the listener's own rewrite is not a change";
}

TEST_F(PulseCacheTest, CommitWithNothingFiredTouchesNothing) {
  write_pulse_file(file_, {{1, "a"}});
  stamp(file_, 1s);
  PulseCache cache = start_pulse_cache({{1, "a"}}, *modification_time(file_));
  commit_fired_alarms(cache, file_, {}, {{1, "a"}});
  EXPECT_EQ(*modification_time(file_), *cache.mtime);
  EXPECT_EQ(cache.alarms.size(), 1u);
}

TEST_F(PulseCacheTest, SettleAfterDrainTakesTheTimeOnlyWhenTheCacheShrank) {
  write_pulse_file(file_, {{1, "a"}, {2, "b"}});
  stamp(file_, 1s);
  PulseCache cache = start_pulse_cache({{1, "a"}, {2, "b"}}, *modification_time(file_));
  const auto before = cache.mtime;

  stamp(file_, 2s);
  settle_after_drain(cache, file_, 2);
  EXPECT_EQ(cache.mtime, before) << "nothing fired";

  cache.alarms = {{2, "b"}};
  settle_after_drain(cache, file_, 2);
  EXPECT_EQ(cache.mtime, *modification_time(file_));

  std::filesystem::remove(file_);
  cache.alarms.clear();
  settle_after_drain(cache, file_, 1);
  EXPECT_FALSE(cache.mtime.has_value());
}

}  // namespace
}  // namespace tandrel
