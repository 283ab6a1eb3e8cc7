#include "vesk/listener/poll_loop.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/store/registry.h"
#include "common/store/spool.h"
#include "common/wire/endpoint.h"
#include "common/wire/loopback_transport.h"
#include "support/message_ids.h"
#include "support/raise_interrupt.h"
#include "support/temp_dir.h"
#include "vesk/alarms/new_alarm.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TestHome;

// Runs a listener on its own thread; the future holds how it ended.
std::future<ListenerEnd> start(PollOptions options) {
  return std::async(std::launch::async, [options] { return run_poll_loop(options); });
}

PollOptions options_for(const std::string& id, std::uint64_t interval_ms = 100) {
  PollOptions options;
  options.vesk_id = id;
  options.takeover = true;
  options.interval_ms = interval_ms;
  return options;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

bool registered(const std::string& id) { return lookup_agent_address(id, testing::env_home().veskery()).has_value(); }

class PollLoop : public ::testing::Test {
 protected:
  TestHome home_;
  ScopedOutputCapture output_;
};

TEST_F(PollLoop, WakesAtTheDueSecondInsteadOfTheEndOfALongInterval) {
  auto listener = start(options_for("sleepy", 20'000));
  ASSERT_TRUE(eventually([] { return registered("sleepy"); }));
  const auto written = std::chrono::steady_clock::now();
  create_alarm("sleepy", now_secs() + 1, "due soon");
  // The first wait already runs for up to 20 s; a message ends it so the new
  // alarm's due second can bound the next one.
  send_to_agent(testing::env_home(), "sleepy", "", "nudge");
  ASSERT_TRUE(eventually([] { return load_pulse_file(testing::env_home().pulse_file("sleepy")).alarms.empty(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - written, 4s);

  std::filesystem::remove(testing::env_home().perch("sleepy").dir / "ready");
  send_to_agent(testing::env_home(), "sleepy", "", "wake");
  ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(listener.get().exit_status, 0);
}

// Polls the captured standard output until it holds text; the wall-clock
// time at which it was first seen, or nullopt after the limit.
std::optional<std::chrono::system_clock::time_point> seen_at(const ScopedOutputCapture& output, const std::string& text,
                                                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output.out().find(text) != std::string::npos) return std::chrono::system_clock::now();
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// Ends a listener as the removal of its ready file does. The listener sees
// that at its next iteration; its pulse file is written again too (the same
// alarms), which ends its wait at once, whatever the interval, since it
// watches that file. A message would end the wait as well, except under
// Wine, where a sender cannot tell the listener's port for its own and
// queues the message instead.
void stop(const std::string& id, std::future<ListenerEnd>& listener) {
  std::filesystem::remove(testing::env_home().perch(id).dir / "ready");
  const std::filesystem::path pulse_file = testing::env_home().pulse_file(id);
  write_pulse_file(pulse_file, load_pulse_file(pulse_file).alarms);
  ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(listener.get().exit_status, 0);
}

// An alarm added while the listener waits is shown at its due second, not at
// the end of the wait: the pulses directory is watched and the wait ends at
// the due instant on the wall clock. Listeners with a short and a long
// interval wait side by side for the same second.
TEST_F(PollLoop, AnAlarmAddedDuringAWaitIsShownOnItsSecond) {
  const std::vector<std::string> ids{"on-time-500", "on-time-60000"};
  std::vector<std::future<ListenerEnd>> listeners;
  listeners.push_back(start(options_for(ids[0], 500)));
  listeners.push_back(start(options_for(ids[1], 60'000)));
  for (const std::string& id : ids) ASSERT_TRUE(eventually([&] { return registered(id); })) << id;
  std::this_thread::sleep_for(200ms);  // well inside the first wait
  // The next second at least half a second away: the alarms are in place
  // well before it.
  const std::int64_t due =
      std::chrono::floor<std::chrono::seconds>(clock().system_now() + 1500ms).time_since_epoch().count();
  for (const std::string& id : ids) ASSERT_TRUE(create_alarm(id, due, "ring " + id));

  // When each alarm's record was first seen.
  std::vector<std::optional<std::chrono::system_clock::time_point>> shown(ids.size());
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (std::ranges::any_of(shown, [](const auto& at) { return !at; }) && std::chrono::steady_clock::now() < give_up) {
    const std::string out = output_.out();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!shown[i] && out.find("ring " + ids[i] + "</EVENT>") != std::string::npos) {
        shown[i] = std::chrono::system_clock::now();
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  const std::chrono::system_clock::time_point due_instant{std::chrono::seconds(due)};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    ASSERT_TRUE(shown[i]);
    EXPECT_GE(*shown[i], due_instant);
    EXPECT_LT(*shown[i] - due_instant, 200ms);
    stop(ids[i], listeners[i]);
  }
}

// The wall clock set back or forward while the listener waits: the alarm
// fires when the clock reaches its second, neither before nor much after.
TEST_F(PollLoop, AClockSetBackOrForwardStillFiresOnTheDueSecond) {
  FakeClock fake(1'700'000'000);
  fake.advance(500ms);
  const ScopedClock installed(fake);
  ASSERT_TRUE(create_alarm("jumpy", 1'700'000'010, "ten"));
  auto listener = start(options_for("jumpy", 60'000));
  ASSERT_TRUE(eventually([] { return registered("jumpy"); }));

  fake.set_unix_seconds(1'700'000'000 - 3600);  // set back an hour
  std::this_thread::sleep_for(300ms);
  fake.set_unix_seconds(1'700'000'009);  // forward, still a second short
  fake.advance(999ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(output_.out().find("ten</EVENT>"), std::string::npos);

  fake.advance(1ms);
  const auto moved = std::chrono::steady_clock::now();
  ASSERT_TRUE(seen_at(output_, "ten</EVENT>", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - moved, 200ms);
  stop("jumpy", listener);
}

// An alarm centuries ahead must leave the wait at the interval: its distance
// in nanoseconds does not fit the clock's arithmetic.
TEST_F(PollLoop, AnAlarmCenturiesAheadDoesNotShortenTheWait) {
  create_alarm("patient", 20'000'000'000, "year 2603");
  testing::ScopedEnv trace("TANDREL_TRACE", "1");
  auto listener = start(options_for("patient", 400));
  ASSERT_TRUE(eventually([] { return registered("patient"); }));
  std::this_thread::sleep_for(1s);

  std::filesystem::remove(testing::env_home().perch("patient").dir / "ready");
  send_to_agent(testing::env_home(), "patient", "", "wake");
  ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
  std::size_t waits = 0;
  const std::string err = output_.err();
  for (auto at = err.find("[POLL-DEBUG] deadline:"); at != std::string::npos;
       at = err.find("[POLL-DEBUG] deadline:", at + 1)) {
    ++waits;
  }
  // About three waits of 400 ms; a wait cut to nothing spins thousands of times.
  EXPECT_LT(waits, 20u);
  EXPECT_EQ(load_pulse_file(testing::env_home().pulse_file("patient")).alarms.size(), 1u);
}

// Values at the far ends of their ranges must not wrap around into a wait
// that is already over (the listener would spin) or a lifetime that has
// already run out.
TEST_F(PollLoop, FarOffTimesNeitherSpinNorEndTheListener) {
  struct Case {
    const char* id;
    std::uint64_t interval_ms;
    std::optional<std::uint64_t> max_wait_secs;
    std::optional<std::int64_t> alarm_epoch;
  };
  const Case cases[] = {
      {"longest-interval", UINT64_MAX, std::nullopt, std::nullopt},
      {"longest-lifetime", 100, UINT64_MAX, std::nullopt},
      {"alarm-in-2603", 100, std::nullopt, 20'000'000'000},
      // A pulse file may hold any 64-bit epoch; the first is due (and fires),
      // the last never is.
      {"alarm-at-the-first-epoch", 100, std::nullopt, INT64_MIN},
      {"alarm-at-the-last-epoch", 100, std::nullopt, INT64_MAX},
  };
  const testing::ScopedEnv trace("TANDREL_TRACE", "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.alarm_epoch) create_alarm(c.id, *c.alarm_epoch, "much later");
    PollOptions options = options_for(c.id, c.interval_ms);
    options.max_wait_secs = c.max_wait_secs;
    const std::size_t err_before = output_.err().size();
    auto listener = start(options);
    ASSERT_TRUE(eventually([&] { return registered(c.id); }));
    // Long enough for a few iterations, and for a spinning loop to make
    // thousands or a lifetime already over to end it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listener.wait_for(0s), std::future_status::timeout);

    std::filesystem::remove(testing::env_home().perch(c.id).dir / "ready");
    send_to_agent(testing::env_home(), c.id, "", "wake");
    ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(listener.get().exit_status, 0);
    const std::string err = output_.err().substr(err_before);
    std::size_t iterations = 0;
    for (auto at = err.find("[POLL-DEBUG] deadline"); at != std::string::npos;
         at = err.find("[POLL-DEBUG] deadline", at + 1)) {
      ++iterations;
    }
    EXPECT_LT(iterations, 50u);
  }
  EXPECT_EQ(output_.out().find("PULSE_TRIGGER"), std::string::npos);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The pulse file's lock cannot be opened (a directory in its place): the
// listener says so once, pauses between tries instead of spinning, and fires
// the alarm once the lock can be had.
TEST_F(PollLoop, ALockThatCannotBeOpenedNeitherSpinsNorLosesTheAlarm) {
  const testing::ScopedEnv trace("TANDREL_TRACE", "1");
  create_alarm("locked-out", now_secs() - 1, "fires late");
  const std::filesystem::path lock = pulse_lock_path(testing::env_home().pulse_file("locked-out"));
  std::filesystem::remove(lock);
  std::filesystem::create_directories(lock);
  auto listener = start(options_for("locked-out", 100));
  ASSERT_TRUE(eventually([] { return registered("locked-out"); }));
  std::this_thread::sleep_for(1500ms);
  const std::string err = output_.err();
  EXPECT_EQ(count_of(err, "ALARMS-HELD:locked-out cannot lock"), 1u) << err.substr(0, 2000);
  // About fifteen iterations of 100 ms; a spinning loop makes thousands.
  EXPECT_LT(count_of(err, "[POLL-DEBUG] calling drain_due_into_cache"), 40u);

  std::filesystem::remove(lock);
  EXPECT_TRUE(eventually([] { return load_pulse_file(testing::env_home().pulse_file("locked-out")).alarms.empty(); }, 8s));
  EXPECT_TRUE(seen_at(output_, "fires late</EVENT>", 5s));
  stop("locked-out", listener);
}

// Alarm text set aside as unreadable is read by nobody: the listener names
// each such file once, at start and when one comes with a change of the
// pulse file.
TEST_F(PollLoop, EveryAsideFileIsNamedOnceOnTheConsole) {
  const std::filesystem::path file = testing::env_home().pulse_file("asides");
  testing::write_text(file.parent_path() / "asides.json.unreadable-1", "[{");
  auto listener = start(options_for("asides"));
  ASSERT_TRUE(eventually([] { return registered("asides"); }));
  testing::write_text(file.parent_path() / "asides.json.unreadable-2", "[{");
  ASSERT_TRUE(create_alarm("asides", now_secs() + 3600, "later"));
  ASSERT_TRUE(eventually([&] { return output_.err().find("asides.json.unreadable-2") != std::string::npos; }, 5s));
  ASSERT_TRUE(create_alarm("asides", now_secs() + 3600, "later still"));
  std::this_thread::sleep_for(500ms);
  stop("asides", listener);
  EXPECT_EQ(count_of(output_.err(), "PULSE-ASIDE:asides "), 2u) << output_.err();
  EXPECT_EQ(count_of(output_.err(), "asides.json.unreadable-1;"), 1u) << output_.err();
}

// The pulses directory removed, or renamed away, while the listener waits a
// long interval: an alarm written into a new one still ends the wait.
TEST_F(PollLoop, AnAlarmInAPulsesDirectoryMadeAgainIsSeenAtOnce) {
  const std::filesystem::path pulses = testing::env_home().pulse_file("mover").parent_path();
  const std::vector<std::pair<const char*, std::function<void()>>> departures = {
      {"removed", [&] { std::filesystem::remove_all(pulses); }},
      {"renamed", [&] { std::filesystem::rename(pulses, pulses.parent_path() / "pulses.old"); }},
  };
  auto listener = start(options_for("mover", 20'000));
  ASSERT_TRUE(eventually([] { return registered("mover"); }));
  int round = 0;
  for (const auto& [what, depart] : departures) {
    SCOPED_TRACE(what);
    depart();
    std::this_thread::sleep_for(300ms);
    const std::string text = fmt::format("ring {}", round++);
    const std::int64_t due = now_secs() + 1;
    ASSERT_TRUE(create_alarm("mover", due, text));  // makes the directory again
    const auto shown = seen_at(output_, text + "</EVENT>", 5s);
    ASSERT_TRUE(shown);
    EXPECT_LT(*shown - std::chrono::system_clock::time_point(std::chrono::seconds(due)), 1s);
  }
  stop("mover", listener);
}

// One interrupt asks every listener of the process to stop; a second would
// end the process.
TEST_F(PollLoop, EveryListenerOfAProcessStopsAtTheFirstInterrupt) {
  auto first = start(options_for("first"));
  ASSERT_TRUE(eventually([] { return registered("first"); }));
  auto second = start(options_for("second"));
  ASSERT_TRUE(eventually([] { return registered("second"); }));

  testing::raise_interrupt();
  for (auto* listener : {&first, &second}) {
    ASSERT_EQ(listener->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(listener->get().exit_status, 0);
  }
  for (const char* id : {"first", "second"}) {
    EXPECT_NE(output_.err().find(std::string("TERMINATED:") + id), std::string::npos) << id;
    EXPECT_FALSE(std::filesystem::exists(testing::env_home().perch(id).dir / "ready")) << id;
  }
}

TEST_F(PollLoop, OneShotWithQueuedMessagesEndsBeforeBinding) {
  ASSERT_TRUE(enqueue_message(testing::env_home().perch("once").dir, "a", "waiting", now_secs()).has_value());
  PollOptions options = options_for("once");
  options.one_shot = true;
  auto listener = start(options);
  ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(listener.get().exit_status, 0);
  EXPECT_EQ(testing::without_message_ids(output_.out()), "<EVENT type=\"msg\" from=\"a\">waiting</EVENT>\n");
  EXPECT_FALSE(registered("once"));
}

TEST_F(PollLoop, OneShotReturnsAfterItsFirstArrivalAndRetires) {
  PollOptions options = options_for("once-live");
  options.one_shot = true;
  auto listener = start(options);
  ASSERT_TRUE(eventually([] { return registered("once-live"); }));
  send_to_agent(testing::env_home(), "once-live", "bob", "hello");
  ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(listener.get().exit_status.has_value());
  EXPECT_EQ(testing::without_message_ids(output_.out()), "<EVENT type=\"msg\" from=\"bob\">hello</EVENT>\n");
  EXPECT_FALSE(registered("once-live"));
  EXPECT_TRUE(std::filesystem::exists(testing::env_home().perch("once-live").dir / "ready"));
  EXPECT_EQ(nlohmann::json::parse(read_text(info_file_of(testing::env_home().listener_dir("once-live"))))["pid"], "BUSY");
}

// Output that a session has stopped reading: once standard output is
// written, every write waits until released, standard error's too, as with
// the real sink, whose streams share one lock.
class StuckOutput : public OutputSink {
 public:
  void write(Stream stream, std::string_view) override {
    std::unique_lock lock(mutex_);
    if (stream == Stream::out) stuck_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !stuck_ || released_; });
  }
  bool wait_until_stuck() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return stuck_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stuck_ = false;
  bool released_ = false;
};

// A session that stops reading holds up the listener's writes, and every
// line that waits for the output; it must not hold up the intake: a silent
// peer is still reset within its bound.
TEST_F(PollLoop, OutputThatNobodyReadsHoldsUpNoConnection) {
  StuckOutput stuck;
  ScopedOutputSink sink(stuck);
  auto listener = start(options_for("stuck"));
  ASSERT_TRUE(eventually([] { return registered("stuck"); }));
  const auto address = platform::parse_socket_address(*lookup_agent_address("stuck", testing::env_home().veskery())).value();
  std::thread shown([&] { (void)send_to_agent(testing::env_home(), "stuck", "a", "shown into a full pipe"); });
  ASSERT_TRUE(stuck.wait_until_stuck());

  platform::TcpStream silent = platform::TcpStream::connect(address, 2s).value();
  const auto started = std::chrono::steady_clock::now();
  const auto answer = silent.read_exact(1, started + kFrameReadBound + 2s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), std::errc::connection_reset);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kFrameReadBound + 1s);

  stuck.release();
  shown.join();
  testing::write_text(testing::env_home().listener_dir("stuck") / ".stop", "");
  ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(listener.get().exit_status, 0);
}

TEST_F(PollLoop, StartingOnAPreparedPerchWithoutTakeoverLeavesTheInboxAlone) {
  const std::filesystem::path perch = testing::env_home().perch("kept").dir;
  testing::write_text(perch / "ready", "");
  testing::write_text(perch / "inbox" / "old.msg", "x");
  PollOptions options = options_for("kept");
  options.takeover = false;
  options.max_wait_secs = 0;
  auto listener = start(options);
  ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(listener.get().exit_status, 0);
  EXPECT_TRUE(std::filesystem::exists(perch / "inbox" / "old.msg"));
  EXPECT_EQ(output_.err().find("READY:"), std::string::npos);
  EXPECT_TRUE(read_text(perch / "status").starts_with("STATUS:kept pid="));
}

}  // namespace
}  // namespace tandrel
