#include "vesk/alarm_firing.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/file_meta.h"
#include "common/output.h"
#include "common/perch_path.h"
#include "common/spool.h"
#include "support/temp_dir.h"
#include "vesk/new_alarm.h"

namespace tandrel {
namespace {

using testing::ScopedEnv;
using testing::TestHome;

class AlarmFiring : public ::testing::Test {
 protected:
  AlarmFiring() : scoped_clock_(clock_) {}

  std::vector<std::string> spooled_bodies() const {
    std::vector<std::string> bodies;
    const std::vector<SpoolRow> rows = list_undelivered(perch_path("S")).value();
    for (const SpoolRow& row : rows) {
      EXPECT_EQ(row.from_id, "S");
      bodies.push_back(row.body);
    }
    return bodies;
  }

  std::filesystem::path pulse() const { return pulse_file_path("S"); }

  TestHome home_;
  ScopedEnv zone_{"TZ", "UTC0"};
  FakeClock clock_{150};
  ScopedClock scoped_clock_;
  ScopedOutputCapture output_;
};

TEST_F(AlarmFiring, DueAlarmsFireInListOrderAndTheRestStays) {
  write_pulse_file(pulse(), {{100, "a"}, {50, "b"}, {200, "c"}, {150, "now"}});
  PulseCache cache = start_pulse_cache(load_pulse_file(pulse()).alarms, std::nullopt);
  drain_due_into_cache(cache, "S", pulse());
  EXPECT_EQ(spooled_bodies(), (std::vector<std::string>{
                                  "TIMED PULSE (target=1970-01-01T00:01:40+00:00; fired=1970-01-01T00:02:30+00:00): a",
                                  "TIMED PULSE (target=1970-01-01T00:00:50+00:00; fired=1970-01-01T00:02:30+00:00): b",
                                  "TIMED PULSE (target=1970-01-01T00:02:30+00:00; fired=1970-01-01T00:02:30+00:00): now",
                              }));
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{200, "c"}}));
  EXPECT_EQ(load_pulse_file(pulse()).alarms, cache.alarms);
  EXPECT_EQ(next_due_epoch(cache.alarms), 200);
  EXPECT_EQ(next_due_epoch({{150, "due now"}, {151, "next"}}), 151);
  EXPECT_EQ(next_due_epoch({{10, "past"}}), std::nullopt);
}

TEST_F(AlarmFiring, NothingDueLeavesCacheAndFileUntouched) {
  write_pulse_file(pulse(), {{151, "later"}});
  const auto before = *modification_time(pulse());
  PulseCache cache = start_pulse_cache(load_pulse_file(pulse()).alarms, before);
  drain_due_into_cache(cache, "S", pulse());
  EXPECT_EQ(*modification_time(pulse()), before);
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{151, "later"}}));
  EXPECT_TRUE(spooled_bodies().empty());
}

TEST_F(AlarmFiring, TraceLinesOfADrain) {
  ScopedEnv tracing("TANDREL_TRACE", "1");
  PulseCache empty;
  drain_due_into_cache(empty, "S", pulse());
  EXPECT_EQ(output_.err(), "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");

  output_.clear();
  write_pulse_file(pulse(), {{100, "say \"hi\""}});
  PulseCache cache = start_pulse_cache(load_pulse_file(pulse()).alarms, std::nullopt);
  drain_due_into_cache(cache, "S", pulse());
  EXPECT_EQ(output_.err(),
            "[DRAIN-DEBUG] called with 1 entries\n"
            "[DRAIN-DEBUG] now_secs()=150, entries: [(100, \"say \\\"hi\\\"\")]\n"
            "[FIRE] epoch=100 target=1970-01-01T00:01:40+00:00 message=say \"hi\"\n"
            "[FIRE] spooled to S\n"
            "[DRAIN-DEBUG] fired=1, remaining=0\n");
}

TEST_F(AlarmFiring, FailedSpoolInsertIsReportedAndTheAlarmStillLeaves) {
  std::filesystem::create_directories(perch_path("S") / "spool.db");  // no database can live there
  write_pulse_file(pulse(), {{100, "lost"}});
  PulseCache cache = start_pulse_cache(load_pulse_file(pulse()).alarms, std::nullopt);
  drain_due_into_cache(cache, "S", pulse());
  EXPECT_TRUE(output_.err().starts_with("[FIRE-ERROR] spool write failed for S: ")) << output_.err();
  EXPECT_TRUE(cache.alarms.empty());
  EXPECT_EQ(testing::read_text(pulse()), "[]");
}

TEST_F(AlarmFiring, StartupScanFiresOverdueAlarmsBeforeTheFirstIteration) {
  create_alarm("S", 145, "startup-scan-fire-me");
  create_alarm("S", 145, "startup-scan-fire-me");
  create_alarm("S", 300, "later");
  const PulseCache cache = startup_scan("S", pulse());
  const auto bodies = spooled_bodies();
  ASSERT_EQ(bodies.size(), 2u);  // identical alarms are two alarms
  EXPECT_TRUE(bodies[0].starts_with("TIMED PULSE (target="));
  EXPECT_TRUE(bodies[0].ends_with("): startup-scan-fire-me"));
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{300, "later"}}));
  EXPECT_EQ(load_pulse_file(pulse()).alarms, cache.alarms);
}

TEST_F(AlarmFiring, AlarmAddedAfterTheLastRefreshSurvivesTheRewrite) {
  create_alarm("S", 100, "due");
  PulseCache cache = start_pulse_cache(load_pulse_file(pulse()).alarms, std::nullopt);
  create_alarm("S", 400, "added meanwhile");
  drain_due_into_cache(cache, "S", pulse());
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{400, "added meanwhile"}}));
  EXPECT_EQ(load_pulse_file(pulse()).alarms, cache.alarms);
}

TEST_F(AlarmFiring, FileUnreadableAtTheRewriteKeepsThePendingAlarms) {
  write_pulse_file(pulse(), {{100, "due"}, {400, "pending"}});
  PulseCache cache = start_pulse_cache(load_pulse_file(pulse()).alarms, std::nullopt);
  testing::write_text(pulse(), "[{\"epoch\": 400, \"message\": \"pend");  // torn by some other program
  drain_due_into_cache(cache, "S", pulse());
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{400, "pending"}}));
  EXPECT_EQ(load_pulse_file(pulse()).alarms, cache.alarms);
}

TEST_F(AlarmFiring, AFaultWhileSpoolingIsReportedWithoutItsText) {
  // With no usable home the perch cannot even be named: a fault, not an error.
  ScopedEnv no_home("TANDREL_HOME", std::nullopt), no_local("LOCALAPPDATA", std::nullopt),
      no_profile("USERPROFILE", std::nullopt), no_xdg("XDG_DATA_HOME", std::nullopt), no_user("HOME", std::nullopt);
  fire_alarm(Alarm{100, "m"}, "S");
  EXPECT_EQ(output_.err(), "[FIRE-PANIC] S: Any { .. }\n");
}

}  // namespace
}  // namespace tandrel
