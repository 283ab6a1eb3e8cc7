// A sender waiting for its message to be shown, against a real spool that
// the test changes as a listener would, on a clock that moves only when the
// wait pauses.
#include "vesk/sending/send_wait.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/base/clock.h"
#include "common/store/spool.h"
#include "common/store/spool_marks.h"
#include "common/layout/layout.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using State = ShownWait::State;

class SendWait : public ::testing::Test {
 protected:
  SendWait() : scoped_clock_(clock_) {}

  // Queues a row as a listener or a sender would; its id.
  std::int64_t queue(const std::string& from, const std::string& body) {
    const auto id = enqueue_message(dir_.path(), from, body, now_secs());
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  void mark(std::int64_t id) { ASSERT_TRUE(mark_delivered(dir_.path(), {id}, now_secs())); }
  std::int64_t last_row() const { return last_spool_row_id(dir_.path()).value(); }

  // Waits with a pause that moves the clock and then runs on_pause with the
  // number of pauses so far (the listener's doings between two looks).
  ShownWait wait(const SentMessage& sent, std::chrono::milliseconds limit,
                 const std::function<void(int)>& on_pause = [](int) {}) {
    return wait_until_shown(sent, limit, [&](std::chrono::milliseconds pause) {
      EXPECT_GT(pause, 0ms);
      EXPECT_LE(pause, kShownLookInterval);
      clock_.advance(pause);
      on_pause(++pauses_);
    });
  }

  SentMessage read_by_listener(std::int64_t last_before, std::string_view sender, std::string_view body) const {
    return SentMessage{dir_.path(), last_before, SendReceipt{SendReceipt::Status::read, 0, 0, {}}, sender,
                       body};
  }
  SentMessage queued_by_sender(std::int64_t row, std::int64_t last_before) const {
    return SentMessage{dir_.path(), last_before, SendReceipt{SendReceipt::Status::queued, 1, row, {}}, "bob", "hi"};
  }

  FakeClock clock_;
  ScopedClock scoped_clock_;
  testing::TempDir dir_;
  int pauses_ = 0;
};

// An orderly end from the listener with no row for the message after the
// sender's last look means it was written out at once. Rows from before that
// look, with the same text, say nothing about this message.
TEST_F(SendWait, ShownAtOnceWhenTheListenerQueuedNothingNew) {
  const auto none = wait(read_by_listener(0, "bob", "hi"), 5s);
  EXPECT_EQ(none.state, State::shown);

  queue("bob", "hi");  // the same text, sent earlier and still waiting
  const auto earlier = wait(read_by_listener(last_row(), "bob", "hi"), 5s);
  EXPECT_EQ(earlier.state, State::shown);
  EXPECT_EQ(pauses_, 0);
}

// A row the listener queued says what held the message: the session was busy
// (no idle marker, and its hooks say a turn runs, or there are no hooks), or,
// its session idle, the listener's pace for the assistant's client.
TEST_F(SendWait, WhatTheListenerDidSaysWhatHeldTheMessage) {
  struct Case {
    const char* what;
    bool idle_marker;
    std::optional<std::string> turns;  // the hooks' turn file
    TakenBy taken;
  };
  const Case cases[] = {
      {"idle, paced", true, std::nullopt, TakenBy::queued_by_pace},
      {"idle between turns, marker gone while a batch is written", false, "", TakenBy::queued_by_pace},
      {"in a turn", false, "running\tp1\t0\n", TakenBy::queued_while_busy},
      {"no hooks, marker gone", false, std::nullopt, TakenBy::queued_while_busy},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(idle_ready_marker_of(dir_.path()));
    std::filesystem::remove(turn_state_of(dir_.path()));
    if (c.idle_marker) testing::write_text(idle_ready_marker_of(dir_.path()), "");
    if (c.turns) testing::write_text(turn_state_of(dir_.path()), *c.turns);
    const std::int64_t before = last_row();
    queue("bob", c.what);
    EXPECT_EQ(what_the_listener_did(read_by_listener(before, "bob", c.what)), c.taken) << c.what;
  }
  const std::int64_t before = last_row();
  mark(queue("bob", "shown since"));
  EXPECT_EQ(what_the_listener_did(read_by_listener(before, "bob", "shown since")), TakenBy::shown);
}

// The listener queues what the wire carried: the body without its trailing
// line feeds, and an anonymous body that starts with the reply-to prefix as a
// message from the sender it names. Such a row is this message, so the wait
// goes on until the row is marked.
TEST_F(SendWait, ARowTheListenerQueuedIsWaitedForUntilMarked) {
  struct Case {
    const char* name;
    std::string sender, body;
    std::string stored_from, stored_body;
  };
  const Case cases[] = {
      {"plain", "bob", "hi", "bob", "hi"},
      {"trailing line feeds", "bob", "done\n\n", "bob", "done"},
      {"anonymous", "", "hi", "", "hi"},
      {"anonymous with the prefix", "", "__REPLY_TO__:eve\nhi", "eve", "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pauses_ = 0;
    const std::int64_t before = last_row();
    const std::int64_t row = queue(c.stored_from, c.stored_body);
    const auto shown = wait(read_by_listener(before, c.sender, c.body), 5s, [&](int pauses) {
      if (pauses == 3) mark(row);
    });
    EXPECT_EQ(shown.state, State::shown);
    EXPECT_EQ(pauses_, 3);
  }
}

TEST_F(SendWait, TheSameMessageQueuedTwiceIsShownOnlyOnceBothRowsAreMarked) {
  const std::int64_t before = last_row();
  const std::int64_t first = queue("bob", "hi");
  const std::int64_t second = queue("bob", "hi");
  mark(first);
  EXPECT_EQ(wait(read_by_listener(before, "bob", "hi"), 1s).state, State::queued);
  mark(second);
  EXPECT_EQ(wait(read_by_listener(before, "bob", "hi"), 1s).state, State::shown);
}

// A row queued after the first look (another sender's copy, say) is not
// waited for.
TEST_F(SendWait, OnlyTheRowsFoundAtTheFirstLookAreWaitedFor) {
  const std::int64_t row = queue("bob", "hi");
  const auto shown = wait(read_by_listener(0, "bob", "hi"), 5s, [&](int pauses) {
    if (pauses == 1) queue("bob", "hi");
    if (pauses == 2) mark(row);
  });
  EXPECT_EQ(shown.state, State::shown);
}

TEST_F(SendWait, ASendersOwnRowIsShownWhenMarkedAndStillQueuedWhenTheTimeRunsOut) {
  queue("bob", "older");
  const std::int64_t row = queue("bob", "hi");
  const auto start = clock_.monotonic_now();
  EXPECT_EQ(wait(queued_by_sender(row, 0), 1500ms).state, State::queued);
  EXPECT_EQ(clock_.monotonic_now() - start, 1500ms);  // the whole time, in modest steps
  EXPECT_GE(pauses_, 1500 / kShownLookInterval.count());

  pauses_ = 0;
  const auto shown = wait(queued_by_sender(row, 0), 5s, [&](int pauses) {
    if (pauses == 2) mark(row);
  });
  EXPECT_EQ(shown.state, State::shown);
  EXPECT_EQ(pauses_, 2);
}

TEST_F(SendWait, ZeroTimeLooksOnceWithoutPausing) {
  const std::int64_t row = queue("bob", "hi");
  EXPECT_EQ(wait(queued_by_sender(row, 0), 0ms).state, State::queued);
  mark(row);
  EXPECT_EQ(wait(queued_by_sender(row, 0), 0ms).state, State::shown);
  EXPECT_EQ(pauses_, 0);
}

// Nothing is called shown that the spool cannot vouch for.
TEST_F(SendWait, ASpoolThatCannotTellGivesUnknown) {
  const std::int64_t row = queue("bob", "hi");
  const auto gone = wait(queued_by_sender(row + 1, 0), 5s);  // no such row
  EXPECT_EQ(gone.state, State::unknown);
  EXPECT_NE(gone.reason.find("left the spool"), std::string::npos) << gone.reason;
  EXPECT_EQ(pauses_, 0);

  std::filesystem::remove(dir_.path() / "spool.db");
  std::filesystem::create_directory(dir_.path() / "spool.db");
  for (const SentMessage& sent : {read_by_listener(0, "bob", "hi"), queued_by_sender(row, 0)}) {
    const auto unreadable = wait(sent, 1s);
    EXPECT_EQ(unreadable.state, State::unknown);
    EXPECT_NE(unreadable.reason.find("cannot read the spool"), std::string::npos) << unreadable.reason;
  }
}

TEST(SpoolMarks, ReadOnlyLooksCreateNothing) {
  testing::TempDir dir;
  const std::filesystem::path absent = dir.path() / "no" / "such";
  EXPECT_EQ(last_spool_row_id(absent), 0);
  EXPECT_EQ(spool_rows_holding(absent, 0, "bob", "hi"), std::vector<SpoolRowMark>{});
  EXPECT_EQ(spool_row_marks(absent, {1}), std::vector<SpoolRowMark>{});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
}

}  // namespace
}  // namespace tandrel
