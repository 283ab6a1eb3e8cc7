#include "vesk/alarms/new_alarm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "common/base/fatal.h"
#include "common/base/json_text.h"
#include "common/base/output.h"
#include "common/base/wait_bounds.h"
#include "platform/files.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {
namespace {

using testing::read_text;
using testing::write_text;

TEST(CreateAlarm, AppendsThreeMemberElements) {
  testing::TestHome home;
  ScopedOutputCapture capture;
  create_alarm("S", 1700000002, "hi");
  const std::filesystem::path file = home.home() / "pulses" / "S.json";
  EXPECT_EQ(read_text(file),
            "[\n"
            "  {\n"
            "    \"epoch\": 1700000002,\n"
            "    \"message\": \"hi\",\n"
            "    \"purpose\": \"hi\"\n"
            "  }\n"
            "]");

  create_alarm("S", -5, "a \"q\" \\ \nb");
  EXPECT_EQ(read_text(file),
            "[\n"
            "  {\n"
            "    \"epoch\": 1700000002,\n"
            "    \"message\": \"hi\",\n"
            "    \"purpose\": \"hi\"\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": -5,\n"
            "    \"message\": \"a \\\"q\\\" \\\\ \\nb\",\n"
            "    \"purpose\": \"a \\\"q\\\" \\\\ \\nb\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(load_pulse_file(file).alarms, (std::vector<Alarm>{{1700000002, "hi"}, {-5, "a \"q\" \\ \nb"}}));
  EXPECT_FALSE(std::filesystem::exists(home.home() / "pulses" / "S.json.tmp"));
  EXPECT_EQ(capture.out() + capture.err(), "");
}

TEST(CreateAlarm, KeepsEveryExistingElementAsParsed) {
  testing::TestHome home;
  const std::filesystem::path file = testing::env_home().pulse_file("S");
  write_text(file,
             R"([7, {"z": 1, "a": [true, null]}, {"epoch": 1e3, "message": "x"}, "s",)"
             R"( {"epoch":2,"message":"\u00e9\u0001"}])");
  create_alarm("S", 3, "new");
  EXPECT_EQ(read_text(file),
            "[\n"
            "  7,\n"
            "  {\n"
            "    \"z\": 1,\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": 1000.0,\n"
            "    \"message\": \"x\"\n"
            "  },\n"
            "  \"s\",\n"
            "  {\n"
            "    \"epoch\": 2,\n"
            "    \"message\": \"\xC3\xA9\\u0001\"\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": 3,\n"
            "    \"message\": \"new\",\n"
            "    \"purpose\": \"new\"\n"
            "  }\n"
            "]");
}

// Contents that cannot be read as a pulse file, with what the refusal says.
const std::pair<std::string, std::string> kUnusableFiles[] = {
    {"not json", "is not a well-formed JSON array"},
    {"", "is not a well-formed JSON array"},
    {"{\"epoch\": 1}", "is not a well-formed JSON array"},
    {"[{\"epoch\": 1, \"message\": \"a\"},]", "is not a well-formed JSON array"},  // trailing comma
    {"\xEF\xBB\xBF[]", "starts with a byte-order mark"},
    {"[1] [2]", "is not a well-formed JSON array"},
    {"[\"\xFF\"]", "is not valid UTF-8"},
    {std::string("[\0\x01\x80junk", 8), "is not valid UTF-8"},
    {std::string(128, '[') + std::string(128, ']'), "is not a well-formed JSON array"},
};

// The lenient form keeps the outcome (a file with the new alarm alone) and
// moves the old text aside instead of destroying it, once the text has stayed
// the same for a while (a few of the unusable forms: each waits for that).
TEST(CreateAlarm, UnusableFileIsSetAsideAndReplacedByTheNewAlarm) {
  testing::TestHome home;
  const ScopedWaitBounds quick({.pulse_settled = std::chrono::milliseconds(300)});
  for (const std::size_t i : {std::size_t{0}, std::size_t{3}}) {
    const auto& [content, problem] = kUnusableFiles[i];
    const std::filesystem::path file = testing::env_home().pulse_file("S");
    write_text(file, content);
    const auto stored = create_alarm("S", 1, "m");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(read_text(file), "[\n  {\n    \"epoch\": 1,\n    \"message\": \"m\",\n    \"purpose\": \"m\"\n  }\n]")
        << content;
    ASSERT_TRUE(stored->set_aside) << content;
    EXPECT_EQ(stored->set_aside->parent_path(), file.parent_path());
    EXPECT_EQ(read_text(*stored->set_aside), content);
  }
}

// A program that rewrites the file in place, slowly: its half-written text is
// never set aside (the rest of it, with its alarms, would land where nothing
// reads it); the new alarm joins the finished text.
TEST(CreateAlarm, AFileStillBeingWrittenIsNotSetAside) {
  testing::TestHome home;
  const std::filesystem::path file = testing::env_home().pulse_file("S");
  write_text(file, "[{\"epoch\": 5, \"message\": \"wri");
  std::thread writer([&] {
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      write_text(file, "[{\"epoch\": 5, \"message\": \"wri" + std::string(static_cast<std::size_t>(i), ' '));
    }
    write_text(file, "[{\"epoch\": 5, \"message\": \"written in place\"}]");
  });
  const auto stored = create_alarm("S", 1, "m");
  writer.join();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(stored->set_aside);
  EXPECT_TRUE(pulse_asides(file).empty());
  EXPECT_EQ(load_pulse_file(file).alarms, (std::vector<Alarm>{{5, "written in place"}, {1, "m"}}));
}

TEST(AddAlarm, RefusesAnUnusableFileAndLeavesItAsItIs) {
  testing::TestHome home;
  for (const auto& [content, problem] : kUnusableFiles) {
    const std::filesystem::path file = testing::env_home().pulse_file("S");
    write_text(file, content);
    const auto stored = add_alarm(testing::env_home(), "S", 1, "m", UnreadablePulseFile::refuse);
    ASSERT_FALSE(stored) << content;
    EXPECT_NE(stored.error().find(file.string()), std::string::npos) << stored.error();
    EXPECT_NE(stored.error().find(problem), std::string::npos) << stored.error();
    EXPECT_EQ(read_text(file), content);
  }
  // Nothing was set aside.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.home() / "pulses"),
                          std::filesystem::directory_iterator()),
            2);  // S.json and its lock file
}

TEST(AddAlarm, FailuresAreReportedAndLeaveTheFile) {
  testing::TestHome home;
  ScopedOutputCapture capture;
  const std::filesystem::path file = testing::env_home().pulse_file("S");
  write_pulse_file(file, {{1, "a"}});
  const std::string before = read_text(file);

  // A message that is not UTF-8 cannot be written as JSON text.
  auto stored = add_alarm(testing::env_home(), "S", 2, "bad\xFF", UnreadablePulseFile::refuse);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("not valid UTF-8"), std::string::npos) << stored.error();
  EXPECT_EQ(read_text(file), before);

  // The temporary file cannot be written.
  std::filesystem::create_directory(pulse_temp_path(file));
  stored = add_alarm(testing::env_home(), "S", 2, "m", UnreadablePulseFile::refuse);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("cannot write " + pulse_temp_path(file).string()), std::string::npos)
      << stored.error();
  EXPECT_EQ(read_text(file), before);
  std::filesystem::remove(pulse_temp_path(file));

  // Something that is not a file stands where the pulse file belongs.
  const std::filesystem::path blocked = testing::env_home().pulse_file("B");
  write_text(blocked / "inside", "x");
  stored = add_alarm(testing::env_home(), "B", 2, "m", UnreadablePulseFile::refuse);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find(blocked.string() + " cannot be read"), std::string::npos) << stored.error();
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  EXPECT_EQ(capture.out() + capture.err(), "");

  // Success: the alarm is in the file that the result names.
  stored = add_alarm(testing::env_home(), "S", 2, "m", UnreadablePulseFile::refuse);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->pulse_file, file);
  EXPECT_EQ(load_pulse_file(file).alarms, (std::vector<Alarm>{{1, "a"}, {2, "m"}}));
}

TEST(AddAlarm, GivesUpWhenTheLockStaysTaken) {
  testing::TestHome home;
  const ScopedWaitBounds quick({.pulse_writer_lock = std::chrono::milliseconds(300)});
  const auto bound = wait_bounds().pulse_writer_lock;
  const std::filesystem::path file = testing::env_home().pulse_file("S");
  write_pulse_file(file, {{1, "a"}});
  const auto held = lock_pulse_file(file, bound);
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  const auto stored = add_alarm(testing::env_home(), "S", 2, "m", UnreadablePulseFile::refuse);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("another writer held it"), std::string::npos) << stored.error();
  EXPECT_GE(waited, bound);
  EXPECT_LT(waited, bound + std::chrono::seconds(3));
  EXPECT_EQ(load_pulse_file(file).alarms, (std::vector<Alarm>{{1, "a"}}));
}

TEST(CreateAlarm, UnusablePulseDirectoryIsFatal) {
  testing::TempDir dir;
  write_text(dir.path() / "plain", "x");
  testing::ScopedEnv home("TANDREL_HOME", (dir.path() / "plain").string());
  try {
    create_alarm("S", 1, "m");
    FAIL() << "no FatalError";
  } catch (const FatalError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Failed to create pulse directory: ")) << error.what();
  }
}

// Writers in several processes and threads add alarms to one id at once while
// a listener removes alarms it fired. Every alarm must survive, and the file
// must parse whenever it is read.

constexpr int kThreadsPerWriter = 3;
constexpr int kAlarmsPerThread = 15;

std::string alarm_message(const std::string& writer, int thread, int index) {
  return writer + "/" + std::to_string(thread) + "/" + std::to_string(index);
}

// Adds the alarms of one writer from several threads; args: id, writer name.
int add_alarms_from_threads(const std::vector<std::string>& args) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreadsPerWriter; ++t) {
    threads.emplace_back([&, t] {
      // A writer that gives up on the lock (slow sanitizer runs) reports it
      // and has stored nothing: it tries again.
      for (int i = 0; i < kAlarmsPerThread; ++i) {
        while (!create_alarm(args.at(0), 1000 + i, alarm_message(args.at(1), t, i))) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return 0;
}
const testing::HelperRegistration add_alarms_helper("add_alarms", &add_alarms_from_threads);

TEST(CreateAlarm, ConcurrentWritersLoseNoAlarm) {
  testing::TestHome home;
  const std::string id = "busy";
  const std::filesystem::path file = testing::env_home().pulse_file(id);

  constexpr int kSeeds = 20;
  std::vector<Alarm> seeds;
  for (int i = 0; i < kSeeds; ++i) seeds.push_back({i, "seed " + std::to_string(i)});
  write_pulse_file(file, seeds);

  constexpr int kChildren = 3;
  std::vector<std::unique_ptr<testing::HelperProcess>> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(std::make_unique<testing::HelperProcess>(
        "add_alarms", std::vector<std::string>{id, "child" + std::to_string(c)}));
    ASSERT_TRUE(children.back()->started());
  }

  std::atomic<bool> writers_done{false};
  std::atomic<int> unparsable{0};
  // A reader that never paused would keep the file open nearly all the time;
  // Windows refuses to replace an open file, so the writers would wait on it
  // (and under Wine every read is a call to its one server process, which
  // the tests running beside this one need too).
  std::thread reader([&] {
    while (!writers_done) {
      const auto content = platform::read_file(file);
      if (!content || !parse_json(*content, {.array_only = true})) ++unparsable;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread listener([&] {
    // The listener's removal of fired alarms: read, remove, write, all under
    // the lock. Like the listener at its next iteration, it tries again when
    // the writers kept the lock past its bound (slow runs under Wine).
    for (const Alarm& seed : seeds) {
      auto lock = lock_pulse_file(file, kListenerLockBound);
      while (!lock && lock.error() == std::errc::timed_out) lock = lock_pulse_file(file, kListenerLockBound);
      ASSERT_TRUE(lock) << lock.error().message();
      std::vector<Alarm> alarms = load_pulse_file(file).alarms;
      std::erase(alarms, seed);
      ASSERT_TRUE(write_pulse_file_locked(*lock, file, alarms));
    }
  });
  add_alarms_from_threads({id, "parent"});
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  listener.join();
  writers_done = true;
  reader.join();

  EXPECT_EQ(unparsable, 0);
  std::multiset<std::string> found;
  for (const Alarm& alarm : load_pulse_file(file).alarms) found.insert(alarm.message);
  std::multiset<std::string> expected;
  for (const std::string writer : {"parent", "child0", "child1", "child2"}) {
    for (int t = 0; t < kThreadsPerWriter; ++t) {
      for (int i = 0; i < kAlarmsPerThread; ++i) expected.insert(alarm_message(writer, t, i));
    }
  }
  // Name what differs: the whole sets are too long to read in a failure.
  std::vector<std::string> missing, extra;
  std::ranges::set_difference(expected, found, std::back_inserter(missing));
  std::ranges::set_difference(found, expected, std::back_inserter(extra));
  EXPECT_TRUE(missing.empty() && extra.empty())
      << "missing: " << ::testing::PrintToString(missing) << "\nextra: " << ::testing::PrintToString(extra);
}

}  // namespace
}  // namespace tandrel
