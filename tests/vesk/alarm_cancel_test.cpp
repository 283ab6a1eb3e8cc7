/*
 * Checks cancel_alarm against a pulse file on disk and a spool that records fired claims. Each
 * test cancels by epoch, with or without a message, and then reads the file again to see what is
 * left. Covered are ambiguous, identical and already fired alarms, a file that is broken or
 * absent, and cancelling while other threads add alarms.
 */
#include "vesk/alarms/alarm_cancel.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "common/layout/layout.h"
#include "common/store/sqlite_db.h"
#include "support/temp_dir.h"
#include "vesk/alarms/alarm_claims.h"
#include "vesk/alarms/new_alarm.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {
namespace {

using testing::read_text;
using testing::write_text;
using Result = AlarmCancel::Result;

// Alarms as create_alarm and the listener leave them, with an element the
// listener skips, and one alarm whose pulse is already in the spool.
constexpr const char* kSeeded = R"([
  {"epoch": 100, "message": "a", "purpose": "a"},
  42,
  {"epoch": 100, "message": "b", "purpose": "b"},
  {"epoch": 100, "message": "b"},
  {"epoch": 200, "message": "c", "claim": "fired-claim"},
  {"epoch": 300, "message": "d", "extra": [1, 2]}
])";

class CancelAlarm : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(file_, kSeeded);
    // The perch directory has to exist before the spool database can be created in it.
    std::filesystem::create_directories(perch_);
    auto db = sqlite::open_shared(spool_file_of(perch_));
    ASSERT_TRUE(db);
    // Makes alarm "c" count as fired although it still stands in the pulse file.
    ASSERT_TRUE(record_fired_claims(*db, {"fired-claim"}, 1));
  }

  // Loads the file anew, so a test compares what was written and not what the outcome claims. The
  // fired "c" is listed here, the element 42 is not.
  std::vector<std::string> messages_left() const {
    std::vector<std::string> left;
    for (const Alarm& alarm : load_pulse_file(file_).alarms) left.push_back(alarm.message);
    return left;
  }

  testing::TestHome home_;
  // Both paths are built from home_, so they must stay declared after it: members are initialised
  // in declaration order.
  std::filesystem::path file_ = home_.home() / "pulses" / "S.json";
  std::filesystem::path perch_ = home_.home() / "veskery" / "S";
};

TEST_F(CancelAlarm, RemovesOnlyTheNamedAlarmAndRefusesAmbiguity) {
  const struct {
    std::int64_t epoch;
    std::optional<std::string> message;
    Result result;
    std::vector<std::string> messages;  // of the alarms that matched
    std::vector<std::string> left;
  } cases[] = {
      {100, std::nullopt, Result::ambiguous, {"a", "b", "b"}, {"a", "b", "b", "c", "d"}},
      {100, "z", Result::not_found, {}, {"a", "b", "b", "c", "d"}},
      {200, std::nullopt, Result::not_found, {}, {"a", "b", "b", "c", "d"}},  // fired: no longer pending
      {100, "b", Result::cancelled, {"b", "b"}, {"a", "b", "c", "d"}},        // identical ones: one goes
      {100, std::nullopt, Result::ambiguous, {"a", "b"}, {"a", "b", "c", "d"}},
      {300, std::nullopt, Result::cancelled, {"d"}, {"a", "b", "c"}},
      {100, "a", Result::cancelled, {"a"}, {"b", "c"}},
      {100, std::nullopt, Result::cancelled, {"b"}, {"c"}},
  };
  // The rows share one file and depend on their order: each starts from what the row before left.
  // Epoch 100 without a message is ambiguous while "a" and a "b" remain, and succeeds in the last
  // row, once only one "b" is left.
  for (const auto& c : cases) {
    const auto outcome = cancel_alarm(file_, perch_, c.epoch, c.message);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->result, c.result) << c.epoch << " " << c.message.value_or("-");
    EXPECT_EQ(outcome->messages, c.messages) << c.epoch << " " << c.message.value_or("-");
    EXPECT_EQ(messages_left(), c.left) << c.epoch << " " << c.message.value_or("-");
  }
  // Everything else stays as it was written: the skipped element, the
  // claim, the extra members.
  EXPECT_EQ(read_text(file_),
            "[\n  42,\n  {\n    \"epoch\": 200,\n    \"message\": \"c\",\n    \"claim\": \"fired-claim\"\n  }\n]");
}

TEST_F(CancelAlarm, TellsOfIdenticalAlarmsLeftAndLeavesAnUnreadableFileAlone) {
  const auto outcome = cancel_alarm(file_, perch_, 100, "b");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->alarm, Alarm(100, "b"));
  // The two "b" alarms differ in their purpose member, yet count as identical: one is cancelled,
  // one is left.
  EXPECT_EQ(outcome->identical_left, 1u);

  // The array is never closed, so the file cannot be parsed; the cancel must report an error and
  // keep every byte.
  write_text(file_, "[{\"epoch\": 100, \"message\": \"a\"},");
  const auto broken = cancel_alarm(file_, perch_, 100, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("it was left as it is"), std::string::npos) << broken.error();
  EXPECT_EQ(read_text(file_), "[{\"epoch\": 100, \"message\": \"a\"},");

  // An absent file is no error, unlike a broken one: nothing is found, and the call must not
  // create the file.
  std::filesystem::remove(file_);
  const auto none = cancel_alarm(file_, perch_, 100, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->result, Result::not_found);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

// Alarms added while others are cancelled are all kept, once each.
TEST_F(CancelAlarm, WritersAtTheSameTimeLoseNoAlarm) {
  constexpr int kSeeds = 30;
  constexpr int kWriters = 3;
  constexpr int kAdded = 20;
  std::vector<Alarm> seeds;
  // Epochs 1000 to 1029, one per seed, so a cancel by epoch alone matches a single alarm. The
  // added ones use 5000 and cannot make it ambiguous.
  for (int i = 0; i < kSeeds; ++i) seeds.push_back({1000 + i, "seed"});
  write_pulse_file(file_, seeds);

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < kAdded; ++i) {
        // Each text names its writer and index, up to "added 2/19", so a lost or doubled alarm can
        // be told from the failure output.
        EXPECT_TRUE(add_alarm(Home{home_.home()}, "S", 5000, "added " + std::to_string(w) + "/" + std::to_string(i),
                              UnreadablePulseFile::refuse));
      }
    });
  }
  for (const Alarm& seed : seeds) {
    const auto outcome = cancel_alarm(file_, perch_, seed.epoch, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->result, Result::cancelled);
  }
  // All additions must be finished before the file is read for the comparison.
  for (std::thread& writer : writers) writer.join();

  // Multisets ignore the order in which the threads got to write but keep duplicates: an alarm
  // stored twice, a missing one or a leftover "seed" each break the equality with the 60 expected
  // texts.
  std::multiset<std::string> found;
  for (const Alarm& alarm : load_pulse_file(file_).alarms) found.insert(alarm.message);
  std::multiset<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kAdded; ++i) expected.insert("added " + std::to_string(w) + "/" + std::to_string(i));
  }
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace tandrel
