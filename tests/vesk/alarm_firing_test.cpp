#include "vesk/alarms/alarm_firing.h"

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/file_meta.h"
#include "common/base/output.h"
#include "common/layout/layout.h"
#include "common/store/spool.h"
#include "support/temp_dir.h"
#include "vesk/alarms/alarm_claims.h"
#include "vesk/alarms/new_alarm.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::ScopedEnv;
using testing::TestHome;
using testing::write_text;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class AlarmFiring : public ::testing::Test {
 protected:
  AlarmFiring() : scoped_clock_(clock_) {}

  std::vector<std::string> spooled_bodies() const {
    std::vector<std::string> bodies;
    const std::vector<SpoolRow> rows = list_undelivered(testing::env_home().perch("S").dir, now_secs()).value();
    for (const SpoolRow& row : rows) {
      EXPECT_EQ(row.from_id, "S");
      bodies.push_back(row.body);
    }
    return bodies;
  }

  std::filesystem::path pulse() const { return testing::env_home().pulse_file("S"); }
  std::filesystem::path spool_dir() const { return testing::env_home().perch("S").dir; }

  PulseCache loaded() const {
    PulseLoad load = load_pulse_file(pulse());
    return start_pulse_cache(std::move(load.alarms), load.stamp);
  }

  // Past any pause that a failed firing asked for.
  void after_the_pause() { clock_.advance(10s); }

  TestHome home_;
  ScopedEnv zone_{"TZ", "UTC0"};
  FakeClock clock_{150};
  ScopedClock scoped_clock_;
  ScopedOutputCapture output_;
};

TEST_F(AlarmFiring, DueAlarmsFireInListOrderAndTheRestStays) {
  write_pulse_file(pulse(), {{100, "a"}, {50, "b"}, {200, "c"}, {150, "now"}});
  PulseCache cache = loaded();
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_EQ(spooled_bodies(), (std::vector<std::string>{
                                  "TIMED PULSE (target=1970-01-01T00:01:40+00:00; fired=1970-01-01T00:02:30+00:00): a",
                                  "TIMED PULSE (target=1970-01-01T00:00:50+00:00; fired=1970-01-01T00:02:30+00:00): b",
                                  "TIMED PULSE (target=1970-01-01T00:02:30+00:00; fired=1970-01-01T00:02:30+00:00): now",
                              }));
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{200, "c"}}));
  EXPECT_EQ(read_text(pulse()), "[\n  {\n    \"epoch\": 200,\n    \"message\": \"c\"\n  }\n]");
  EXPECT_EQ(cache.stamp, platform::file_stamp(pulse()));
  EXPECT_EQ(next_due_epoch(cache.alarms), 200);
  EXPECT_EQ(next_due_epoch({{150, "due now"}, {151, "next"}}), 151);
  EXPECT_EQ(next_due_epoch({{10, "past"}}), std::nullopt);
  EXPECT_EQ(output_.err(), "");
}

TEST_F(AlarmFiring, NothingDueLeavesCacheAndFileUntouched) {
  write_pulse_file(pulse(), {{151, "later"}});
  const auto before = platform::file_stamp(pulse());
  PulseCache cache = loaded();
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_EQ(platform::file_stamp(pulse()), before);
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{151, "later"}}));
  EXPECT_TRUE(spooled_bodies().empty());
}

TEST_F(AlarmFiring, TraceLinesOfADrain) {
  ScopedEnv tracing("TANDREL_TRACE", "1");
  PulseCache empty;
  drain_due_into_cache(empty, "S", pulse(), spool_dir());
  EXPECT_EQ(output_.err(), "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");

  output_.clear();
  write_pulse_file(pulse(), {{100, "say \"hi\""}});
  PulseCache cache = loaded();
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_EQ(output_.err(),
            "[DRAIN-DEBUG] called with 1 entries\n"
            "[DRAIN-DEBUG] now_secs()=150, entries: [(100, \"say \\\"hi\\\"\")]\n"
            "[FIRE] epoch=100 target=1970-01-01T00:01:40+00:00 message=say \"hi\"\n"
            "[FIRE] spooled to S\n"
            "[DRAIN-DEBUG] fired=1, remaining=0\n");
}

TEST_F(AlarmFiring, StartupScanFiresOverdueAlarmsBeforeTheFirstIteration) {
  create_alarm("S", 145, "startup-scan-fire-me");
  create_alarm("S", 145, "startup-scan-fire-me");
  create_alarm("S", 300, "later");
  const PulseCache cache = startup_scan("S", pulse(), spool_dir());
  const auto bodies = spooled_bodies();
  ASSERT_EQ(bodies.size(), 2u);  // identical alarms are two alarms
  EXPECT_TRUE(bodies[0].starts_with("TIMED PULSE (target="));
  EXPECT_TRUE(bodies[0].ends_with("): startup-scan-fire-me"));
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{300, "later"}}));
  EXPECT_EQ(load_pulse_file(pulse()).alarms, cache.alarms);
}

TEST_F(AlarmFiring, AlarmAddedAfterTheLastRefreshSurvivesTheRewrite) {
  create_alarm("S", 100, "due");
  PulseCache cache = loaded();
  create_alarm("S", 400, "added meanwhile");
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{400, "added meanwhile"}}));
  EXPECT_EQ(load_pulse_file(pulse()).alarms, cache.alarms);
}

// A second listener of the id (started with --takeover) has fired and
// removed the alarm since this one filled its cache: only what the file
// still holds under the lock fires.
TEST_F(AlarmFiring, OnlyWhatTheFileStillHoldsFires) {
  create_alarm("S", 100, "due");
  PulseCache stale = loaded();
  PulseCache other = loaded();
  drain_due_into_cache(other, "S", pulse(), spool_dir());
  drain_due_into_cache(stale, "S", pulse(), spool_dir());
  EXPECT_EQ(spooled_bodies().size(), 1u);
  EXPECT_TRUE(stale.alarms.empty());
}

// The spool cannot take the pulse: the alarm stays in the file and fires at
// a later try, once; the error is told once, not at every try.
TEST_F(AlarmFiring, AFailedSpoolInsertKeepsTheAlarmUntilItCanBeQueued) {
  const std::filesystem::path blocker = testing::env_home().perch("S").dir / "spool.db";
  std::filesystem::create_directories(blocker);  // no database can live there
  create_alarm("S", 100, "kept");
  PulseCache cache = loaded();
  for (int attempt = 0; attempt < 3; ++attempt) {
    drain_due_into_cache(cache, "S", pulse(), spool_dir());
    after_the_pause();
  }
  EXPECT_EQ(count_of(output_.err(), "[FIRE-ERROR] spool write failed for S: "), 1u) << output_.err();
  ASSERT_EQ(load_pulse_file(pulse()).alarms.size(), 1u);
  EXPECT_EQ(cache.alarms.size(), 1u);

  std::filesystem::remove(blocker);
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_EQ(spooled_bodies().size(), 1u);
  EXPECT_TRUE(cache.alarms.empty());
  EXPECT_EQ(read_text(pulse()), "[]");
}

// A pause after a failure holds every try until it has passed.
TEST_F(AlarmFiring, AfterAFailureNothingIsTriedUntilThePauseHasPassed) {
  const std::filesystem::path blocker = testing::env_home().perch("S").dir / "spool.db";
  std::filesystem::create_directories(blocker);
  create_alarm("S", 100, "kept");
  PulseCache cache = loaded();
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  const auto pause = firing_pause_left(cache);
  ASSERT_TRUE(pause);
  EXPECT_GT(*pause, 0ms);

  std::filesystem::remove(blocker);
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_TRUE(spooled_bodies().empty()) << "tried again within the pause";
  clock_.advance(*pause);
  EXPECT_FALSE(firing_pause_left(cache));
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_EQ(spooled_bodies().size(), 1u);
  EXPECT_FALSE(firing_pause_left(cache));
}

// The lock file cannot be opened (a directory in its place here; EACCES, a
// read-only mount or no descriptors left elsewhere): one line, a pause, and
// the alarm fires once the lock can be had.
TEST_F(AlarmFiring, ALockThatCannotBeTakenHoldsFiringWithOneLine) {
  create_alarm("S", 100, "waits for the lock");
  std::filesystem::remove(pulse_lock_path(pulse()));
  std::filesystem::create_directories(pulse_lock_path(pulse()));
  PulseCache cache = loaded();
  for (int attempt = 0; attempt < 3; ++attempt) {
    drain_due_into_cache(cache, "S", pulse(), spool_dir());
    EXPECT_TRUE(firing_pause_left(cache));
    after_the_pause();
  }
  EXPECT_EQ(count_of(output_.err(), "ALARMS-HELD:S cannot lock "), 1u) << output_.err();
  EXPECT_TRUE(spooled_bodies().empty());

  std::filesystem::remove(pulse_lock_path(pulse()));
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_EQ(spooled_bodies().size(), 1u);
}

// A program that rewrites the file in place is caught half way: nothing is
// set aside or rewritten, the file is left to its writer, and its alarms
// fire once it is whole.
TEST_F(AlarmFiring, AFileTornByAWriterInPlaceIsLeftAloneUntilWhole) {
  write_pulse_file(pulse(), {{100, "due"}, {400, "pending"}});
  PulseCache cache = loaded();
  const std::string torn = "[{\"epoch\": 100, \"message\": \"due\"}, {\"epoch\": 400, \"message\": \"pend";
  write_text(pulse(), torn);
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_EQ(read_text(pulse()), torn);
  EXPECT_TRUE(pulse_asides(pulse()).empty());
  EXPECT_TRUE(spooled_bodies().empty());
  EXPECT_NE(output_.err().find("ALARMS-HELD:S "), std::string::npos) << output_.err();

  write_text(pulse(),
             "[{\"epoch\": 100, \"message\": \"due\"}, {\"epoch\": 400, \"message\": \"pending\"}, "
             "{\"epoch\": 500, \"message\": \"added by the writer\"}]");
  ASSERT_TRUE(refresh_pulse_cache(cache, pulse()));
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_EQ(spooled_bodies().size(), 1u);
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{400, "pending"}, {500, "added by the writer"}}));
  EXPECT_EQ(load_pulse_file(pulse()).alarms, cache.alarms);
}

// The same, with the writer still at work while the listener looks: the
// listener reads the file again after a short wait and fires from the whole.
TEST_F(AlarmFiring, AWriterInPlaceThatFinishesSoonIsWaitedFor) {
  write_pulse_file(pulse(), {{100, "due"}});
  PulseCache cache = loaded();
  write_text(pulse(), "[{\"epoch\": 100, \"message\": \"du");
  std::thread writer([this] {
    std::this_thread::sleep_for(60ms);
    write_text(pulse(), "[{\"epoch\": 100, \"message\": \"due\"}, {\"epoch\": 900, \"message\": \"new\"}]");
  });
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  writer.join();
  EXPECT_EQ(spooled_bodies().size(), 1u);
  EXPECT_EQ(load_pulse_file(pulse()).alarms, (std::vector<Alarm>{{900, "new"}}));
}

// Killed after the pulse was committed and before the removal, or the
// removal failed: the file still holds the alarm, with the claim that is
// recorded beside its pulse. It never fires again, neither at the next
// drain nor after a restart, and leaves the file at a later try.
TEST_F(AlarmFiring, AnAlarmWhosePulseIsCommittedNeverFiresAgain) {
  write_pulse_file(pulse(), {{100, "once", "claim-1"}, {100, "once"}, {400, "later"}});
  ASSERT_TRUE(enqueue_all(testing::env_home().perch("S").dir, {alarm_event("S", 100, 150, "once")}, 150, [](sqlite::Database& db) {
    return record_fired_claims(db, {"claim-1"}, 150);
  }));
  const std::filesystem::path blocker = pulse_temp_path(pulse());
  std::filesystem::create_directories(blocker / "x");  // rewrites fail

  PulseCache cache = loaded();
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  // The second alarm is the same text written twice on purpose: it fires.
  // Its claim could not be written, so it waits for a later try.
  EXPECT_EQ(spooled_bodies().size(), 1u);
  EXPECT_NE(output_.err().find("ALARMS-HELD:S cannot claim"), std::string::npos) << output_.err();

  PulseCache restarted = startup_scan("S", pulse(), spool_dir());
  EXPECT_EQ(spooled_bodies().size(), 1u);

  std::filesystem::remove_all(blocker);
  after_the_pause();
  drain_due_into_cache(restarted, "S", pulse(), spool_dir());
  EXPECT_EQ(spooled_bodies().size(), 2u);
  EXPECT_EQ(load_pulse_file(pulse()).alarms, (std::vector<Alarm>{{400, "later"}}));
  EXPECT_EQ(restarted.alarms, (std::vector<Alarm>{{400, "later"}}));
}

// The removal after firing fails: one line, the cache no longer holds the
// fired alarm, and a later try removes it without firing it again.
TEST_F(AlarmFiring, AFailedRemovalIsToldAndTriedAgainWithoutRefiring) {
  write_pulse_file(pulse(), {{100, "fired", "claim-2"}, {400, "later"}});
  ASSERT_TRUE(enqueue_all(testing::env_home().perch("S").dir, {alarm_event("S", 100, 150, "fired")}, 150, [](sqlite::Database& db) {
    return record_fired_claims(db, {"claim-2"}, 150);
  }));
  const std::filesystem::path blocker = pulse_temp_path(pulse());
  std::filesystem::create_directories(blocker / "x");

  PulseCache cache = loaded();
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  after_the_pause();
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_EQ(count_of(output_.err(), "PULSE-NOT-REWRITTEN:S "), 1u) << output_.err();
  EXPECT_EQ(cache.alarms, (std::vector<Alarm>{{400, "later"}}));
  EXPECT_EQ(load_pulse_file(pulse()).alarms.size(), 2u);

  std::filesystem::remove_all(blocker);
  after_the_pause();
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_EQ(load_pulse_file(pulse()).alarms, (std::vector<Alarm>{{400, "later"}}));
  EXPECT_EQ(spooled_bodies().size(), 1u);
}

// An element copied by hand while it carried a claim: two alarms, two
// pulses, not a batch that the record refuses for ever.
TEST_F(AlarmFiring, TwoAlarmsWithOneUnrecordedClaimBothFire) {
  write_pulse_file(pulse(), {{100, "copy", "claim-3"}, {100, "copy", "claim-3"}});
  PulseCache cache = loaded();
  drain_due_into_cache(cache, "S", pulse(), spool_dir());
  EXPECT_EQ(spooled_bodies().size(), 2u) << output_.err();
  EXPECT_EQ(read_text(pulse()), "[]");
}

}  // namespace
}  // namespace tandrel
