/*
 * Checks how prompt-submit and stop hooks move a session between busy and idle. The first test
 * folds events through after_prompt_submit and after_stop as plain values; the second sends them
 * through record_turn_event to a perch on disk, where each event builds on the state the one
 * before it left.
 */
#include "vesk/session/session_turns.h"

#include <gtest/gtest.h>

#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::TempDir;

TEST(SessionTurns, WhatTheClientsHooksMean) {
  enum Kind { submit, stop };
  struct Step {
    Kind kind;
    const char* prompt_id;
    bool busy_after;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // A second submit with the id of the running turn stands for a prompt typed meanwhile: after p1,
  // p1 the stop of p1 stays busy, and the stop of p2, an id no submit announced, ends it.
  const Case cases[] = {
      {"a turn", {{submit, "p1", true}, {stop, "p1", false}}},
      {"a prompt typed during a turn runs right after it",
       {{submit, "p1", true}, {submit, "p1", true}, {stop, "p1", true}, {stop, "p2", false}}},
      {"and another one typed during that one",
       {{submit, "p1", true}, {submit, "p1", true}, {stop, "p1", true}, {submit, "p2", true}, {stop, "p2", true},
        {stop, "p3", false}}},
      {"an interrupted turn has no stop; the next turn starts afresh",
       {{submit, "p1", true}, {submit, "p2", true}, {stop, "p2", false}}},
      {"a stop of no known turn is idle", {{stop, "p9", false}}},
  };
  for (const Case& c : cases) {
    TurnState state;
    for (const Step& step : c.steps) {
      state = step.kind == submit ? after_prompt_submit(state, step.prompt_id) : after_stop(state, step.prompt_id);
      EXPECT_EQ(state.running, step.busy_after) << c.what << " at " << step.prompt_id;
      // Every state reached must survive being written as text and read back.
      EXPECT_EQ(parse_turn_state(turn_state_text(state)), state) << c.what;
    }
  }
  // Text damaged in any of these ways reads as the default state: a missing field, a flag of 2, an
  // unknown word, no final newline, plain junk.
  for (const char* damaged : {"running\tp1\n", "running\tp1\t2\n", "walking\tp1\t0\n", "running\tp1\t0", "x"}) {
    EXPECT_EQ(parse_turn_state(damaged), TurnState{}) << damaged;
  }
}

TEST(SessionTurns, TheMarkerFollowsTheTurnsAndNothingIsCreatedWithoutAPerch) {
  TempDir dir;
  const Perch perch = Home{dir.path()}.perch("api");
  // Without the perch directory the event is dropped, and the directory is not made on the way.
  record_turn_event(perch, TurnEvent::stop, "p1");
  EXPECT_FALSE(std::filesystem::exists(perch.dir));

  std::filesystem::create_directories(perch.dir);
  record_turn_event(perch, TurnEvent::prompt_submit, "p1");
  EXPECT_FALSE(idle_ready_exists(perch));
  record_turn_event(perch, TurnEvent::prompt_submit, "p1");
  record_turn_event(perch, TurnEvent::stop, "p1");
  EXPECT_FALSE(idle_ready_exists(perch)) << "the typed prompt's turn runs";
  record_turn_event(perch, TurnEvent::stop, "p2");
  EXPECT_TRUE(idle_ready_exists(perch));

  record_turn_event(perch, TurnEvent::prompt_submit, "p3");
  forget_turns(perch);
  EXPECT_FALSE(std::filesystem::exists(perch.turn_state));
}

}  // namespace
}  // namespace tandrel
