#include "vesk/alarms/pulse_cache.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/base/file_meta.h"
#include "common/base/output.h"
#include "support/temp_dir.h"
#include "vesk/alarms/new_alarm.h"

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

std::string debug_of(const std::filesystem::path& file) { return debug_text(platform::file_stamp(file)); }

class PulseCacheTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "S.json";
  testing::ScopedEnv trace_{"TANDREL_TRACE", std::nullopt};
};

TEST_F(PulseCacheTest, RefreshFollowsTheFileByItsStamp) {
  ScopedOutputCapture capture;
  PulseCache cache = start_pulse_cache({}, std::nullopt);

  EXPECT_FALSE(refresh_pulse_cache(cache, file_)) << "no file before, none now";

  write_pulse_file(file_, {{1, "a"}});
  stamp(file_, 1s);
  EXPECT_TRUE(refresh_pulse_cache(cache, file_)) << "the file appeared";
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{1, "a"}}));
  EXPECT_EQ(cache.stamp, platform::file_stamp(file_));

  EXPECT_FALSE(refresh_pulse_cache(cache, file_)) << "same stamp";
  cache.alarms.clear();  // not reloaded while the stamp stays
  EXPECT_FALSE(refresh_pulse_cache(cache, file_));
  EXPECT_TRUE(cache.alarms.empty());

  write_pulse_file(file_, {{1, "a"}, {2, "b"}});
  stamp(file_, 2s);
  EXPECT_TRUE(refresh_pulse_cache(cache, file_)) << "another writer changed it";
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{1, "a"}, {2, "b"}}));

  std::filesystem::remove(file_);
  EXPECT_TRUE(refresh_pulse_cache(cache, file_)) << "the file disappeared";
  EXPECT_TRUE(cache.alarms.empty());
  EXPECT_FALSE(cache.stamp.has_value());
  EXPECT_EQ(capture.out() + capture.err(), "") << "nothing is written while tracing is off";
}

// Writers that copy times (cp -p, rsync -t), and clocks coarser than two
// writes, give a new version the old modification time. The rest of the
// stamp tells it apart, each kind of replacement by another part.
TEST_F(PulseCacheTest, AReplacementWithTheSameModificationTimeIsLoaded) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> replace;
  };
  const Case cases[] = {
      {"renamed over, same size", [](const std::filesystem::path& file) {
         const auto other = file.parent_path() / "copy.json";
         testing::write_text(other, "[{\"epoch\": 2, \"message\": \"B\"}]");
         stamp(other, 1s);
         std::filesystem::rename(other, file);
       }},
      {"written in place, other size", [](const std::filesystem::path& file) {
         testing::write_text(file, "[{\"epoch\": 2, \"message\": \"Bb\"}]");
         stamp(file, 1s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(file_, "[{\"epoch\": 1, \"message\": \"A\"}]");
    stamp(file_, 1s);
    PulseCache cache = start_pulse_cache({}, std::nullopt);
    ASSERT_TRUE(refresh_pulse_cache(cache, file_));
    const auto before = modification_time(file_);
    c.replace(file_);
    ASSERT_EQ(modification_time(file_), before) << "the replacement keeps the modification time";
    EXPECT_TRUE(refresh_pulse_cache(cache, file_));
    ASSERT_EQ(cache.alarms.size(), 1u);
    EXPECT_EQ(cache.alarms[0].epoch, 2);
  }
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

}  // namespace
}  // namespace tandrel
