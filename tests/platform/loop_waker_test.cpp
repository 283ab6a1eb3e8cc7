#include "platform/loop_waker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/process.h"
#include "platform/socket.h"
#include "support/temp_dir.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

class LoopWakerTest : public ::testing::Test {
 protected:
  // The waker goes first: on Windows a directory cannot be removed while a
  // watch holds it open.
  testing::TempDir dir_;
  LoopWaker waker_ = LoopWaker::create().value();
};

// A deadline on the wall clock ends the wait at that instant, not at the
// end of the time-out, and not before.
TEST_F(LoopWakerTest, EndsAtAWallClockDeadline) {
  const auto deadline = system_clock::now() + 300ms;
  const WakeReasons reasons = waker_.wait(deadline, 10s);
  const auto woke = system_clock::now();
  EXPECT_TRUE(reasons.deadline_reached);
  EXPECT_GE(woke, deadline);
  EXPECT_LT(woke - deadline, 150ms);
}

TEST_F(LoopWakerTest, DeadlinesAlreadyPassedEndTheWaitAtOnce) {
  for (const auto deadline : {system_clock::now() - 1s, system_clock::time_point{}, system_clock::time_point{-5s}}) {
    const auto start = steady_clock::now();
    EXPECT_TRUE(waker_.wait(deadline, 10s).deadline_reached);
    EXPECT_LT(steady_clock::now() - start, 1s);
  }
}

TEST_F(LoopWakerTest, WithNothingElseTheTimeOutEndsTheWait) {
  const auto start = steady_clock::now();
  const WakeReasons reasons = waker_.wait(std::nullopt, 200ms);
  EXPECT_TRUE(reasons.timed_out);
  EXPECT_GE(steady_clock::now() - start, 200ms);
  // A later deadline does not end it sooner.
  EXPECT_TRUE(waker_.wait(system_clock::now() + 1h, 50ms).timed_out);
}

// A deadline passes while no wait runs; the next wait, without a deadline,
// must not end for it, and a later deadline must not end early for it.
TEST_F(LoopWakerTest, ADeadlineOfAnEarlierWaitEndsNoLaterOne) {
  EXPECT_TRUE(waker_.wait(system_clock::now() + 100ms, 1ms).timed_out);
  std::this_thread::sleep_for(150ms);
  const auto start = steady_clock::now();
  const WakeReasons without = waker_.wait(std::nullopt, 100ms);
  EXPECT_TRUE(without.timed_out);
  EXPECT_FALSE(without.deadline_reached);
  EXPECT_GE(steady_clock::now() - start, 100ms);
  const auto deadline = system_clock::now() + 100ms;
  EXPECT_TRUE(waker_.wait(deadline, 10s).deadline_reached);
  EXPECT_GE(system_clock::now(), deadline);
}

TEST_F(LoopWakerTest, WakeFromAnotherThreadEndsTheWaitOnce) {
  std::thread waking([this] {
    std::this_thread::sleep_for(100ms);
    waker_.wake();
  });
  const auto start = steady_clock::now();
  EXPECT_TRUE(waker_.wait(std::nullopt, 10s).woken);
  EXPECT_LT(steady_clock::now() - start, 5s);
  waking.join();
  // Consumed: the next wait runs to its time-out.
  EXPECT_TRUE(waker_.wait(std::nullopt, 50ms).timed_out);
  // A wake before the wait is not lost.
  waker_.wake();
  EXPECT_TRUE(waker_.wait(std::nullopt, 10s).woken);
}

// Every way a writer changes the watched file ends the wait; other files of
// the directory do not.
TEST_F(LoopWakerTest, ChangesOfTheWatchedFileEndTheWait) {
  // In a directory of the test's own: on Windows a change in the parent of
  // the watched directory (other tests making their temporary directories
  // beside ours) ends a wait too, to watch the path again.
  const auto pulses = dir_.path() / "pulses";
  std::filesystem::create_directories(pulses);
  const auto file = pulses / "s.json";
  ASSERT_TRUE(waker_.watch_file(file));
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"created", [&] { std::ofstream(file) << "[]"; }},
      {"written", [&] { std::ofstream(file) << "[1]"; }},
      {"renamed over", [&] {
         std::ofstream(pulses / "s.json.tmp") << "[2]";
         std::filesystem::rename(pulses / "s.json.tmp", file);
       }},
      {"removed", [&] { std::filesystem::remove(file); }},
  };
  for (const auto& [what, change] : changes) {
    // Let the writes of the previous case settle into one consumed wait.
    (void)waker_.wait(std::nullopt, 20ms);
    std::thread writer([&] {
      std::this_thread::sleep_for(50ms);
      change();
    });
    const auto start = steady_clock::now();
    const WakeReasons reasons = waker_.wait(std::nullopt, 10s);
    writer.join();
    EXPECT_TRUE(reasons.file_changed) << what;
    EXPECT_LT(steady_clock::now() - start, 5s) << what;
  }
  (void)waker_.wait(std::nullopt, 20ms);
  std::ofstream(pulses / "other.json") << "[]";
  std::ofstream(pulses / "s.json.lock") << "";
  EXPECT_TRUE(waker_.wait(std::nullopt, 100ms).timed_out);
}

// The watched file's directory removed, or renamed away, and then made
// again: a file written into the new directory still ends the wait.
TEST_F(LoopWakerTest, TheWatchFollowsItsDirectoryWhenItIsMadeAgain) {
  const auto pulses = dir_.path() / "pulses";
  const auto file = pulses / "s.json";
  std::filesystem::create_directories(pulses);
  ASSERT_TRUE(waker_.watch_file(file));
  const std::vector<std::pair<const char*, std::function<void()>>> departures = {
      {"removed", [&] { std::filesystem::remove_all(pulses); }},
      {"renamed", [&] { std::filesystem::rename(pulses, dir_.path() / "pulses.old"); }},
  };
  for (const auto& [what, depart] : departures) {
    std::ofstream(file) << "[]";
    depart();
    // The waits notice the departure, then the new directory.
    for (int i = 0; i < 5; ++i) (void)waker_.wait(std::nullopt, 20ms);
    std::filesystem::create_directories(pulses);
    for (int i = 0; i < 5; ++i) (void)waker_.wait(std::nullopt, 20ms);

    std::thread writer([&] {
      std::this_thread::sleep_for(50ms);
      std::ofstream(file) << "[1]";
    });
    const WakeReasons reasons = waker_.wait(std::nullopt, 3s);
    writer.join();
    EXPECT_TRUE(reasons.file_changed) << what;
  }
}

// Several files, one of them in directories that do not exist yet: each
// change is told by its own watch, also a change of a watch that the wait
// was not to end for, at the end of a later wait.
TEST_F(LoopWakerTest, EachWatchTellsItsOwnChanges) {
  const auto perch = dir_.path() / "perch";
  std::filesystem::create_directories(perch);
  const WatchId ready = waker_.watch_file(perch / "ready").value();
  const WatchId flag = waker_.watch_file(perch / ".has-messages").value();
  const WatchId drop = waker_.watch_file(dir_.path() / "project" / ".claude" / "a-signoff.md").value();
  for (const WatchId id : {ready, flag, drop}) EXPECT_TRUE(waker_.notifies(id)) << id;
  EXPECT_EQ(waker_.wait(std::nullopt, 50ms).changed, 0u);

  const std::vector<std::pair<WatchId, std::function<void()>>> changes = {
      {ready, [&] { std::ofstream(perch / "ready"); }},
      {flag, [&] { std::ofstream(perch / ".has-messages"); }},
      // Its directory and the one above are made first, then the file.
      {drop, [&] {
         std::filesystem::create_directories(dir_.path() / "project" / ".claude");
         std::ofstream(dir_.path() / "project" / ".claude" / "a-signoff.md") << "bye";
       }},
  };
  for (const auto& [id, change] : changes) {
    SCOPED_TRACE(id);
    std::thread writer([&] {
      std::this_thread::sleep_for(50ms);
      change();
    });
    WatchSet changed = 0;
    // The directories' comings may end waits of their own before the file's.
    for (int i = 0; i < 5 && (changed & watch_bit(id)) == 0; ++i) {
      const WakeReasons reasons = waker_.wait(std::nullopt, 5s);
      EXPECT_TRUE(reasons.file_changed);
      changed |= reasons.changed;
    }
    writer.join();
    EXPECT_EQ(changed, watch_bit(id));
    (void)waker_.wait(std::nullopt, 20ms);
  }

  // A change of a watch the wait is not to end for: the wait runs on, and
  // the change is told when it ends.
  std::filesystem::remove(perch / "ready");
  const auto start = steady_clock::now();
  const WakeReasons quiet = waker_.wait(std::nullopt, 200ms, watch_bit(flag));
  EXPECT_TRUE(quiet.timed_out);
  EXPECT_GE(steady_clock::now() - start, 200ms);
  EXPECT_EQ(quiet.changed, watch_bit(ready));
  // Pointed elsewhere, a watch reports a change at once and follows its new
  // file only.
  ASSERT_TRUE(waker_.retarget(ready, dir_.path() / "elsewhere" / "ready"));
  EXPECT_EQ(waker_.wait(std::nullopt, 10s).changed, watch_bit(ready));
  std::ofstream(perch / "ready");
  EXPECT_TRUE(waker_.wait(std::nullopt, 100ms).timed_out);
}

// A watched process ends the wait when it ends; one that does not run has
// ended already.
TEST_F(LoopWakerTest, AWatchedProcessEndsTheWaitWhenItEnds) {
  SpawnRequest request;
  request.program = current_executable_path().value();
  request.args = {"--helper", "sleep_seconds", "60"};
  ChildProcess sleeper = spawn(request).value();
  const WatchId id = waker_.watch_process(sleeper.pid()).value();
  EXPECT_TRUE(waker_.notifies(id));
  EXPECT_TRUE(waker_.wait(std::nullopt, 100ms).timed_out);
  std::thread ender([&] {
    std::this_thread::sleep_for(50ms);
    sleeper.kill_and_reap();
  });
  const auto start = steady_clock::now();
  const WakeReasons ended = waker_.wait(std::nullopt, 10s);
  ender.join();
  EXPECT_EQ(ended.changed, watch_bit(id));
  EXPECT_LT(steady_clock::now() - start, 5s);
  // Told once.
  EXPECT_TRUE(waker_.wait(std::nullopt, 50ms).timed_out);

  const WatchId gone = waker_.watch_process(sleeper.pid()).value();
  EXPECT_EQ(waker_.wait(std::nullopt, 10s).changed, watch_bit(gone));
}

TEST_F(LoopWakerTest, APendingConnectionEndsTheWait) {
  TcpListener listener = TcpListener::bind_loopback(8).value();
  waker_.watch_socket(listener);
  EXPECT_TRUE(waker_.wait(std::nullopt, 50ms).timed_out);
  const SocketAddress address = parse_socket_address(listener.local_address().value()).value();
  const TcpStream client = TcpStream::connect(address, 2s).value();
  EXPECT_TRUE(waker_.wait(std::nullopt, 10s).socket_readable);
}

}  // namespace
}  // namespace tandrel::platform
