// Whether the assistant session is in a turn, from its hooks. The client runs
// UserPromptSubmit before a turn and Stop after it, with the turn's prompt_id,
// with two exceptions seen: a prompt typed while a turn runs gets its
// UserPromptSubmit at once, with the running turn's prompt_id, and its own
// turn then starts right after that turn's Stop without another hook; and a
// turn the user interrupts gets no Stop. So the hooks keep, in the perch's
// .turn file, the running turn's prompt_id and whether a prompt waits behind
// it: that turn's Stop leaves the session busy for the waiting prompt's turn,
// and the next UserPromptSubmit with another prompt_id starts afresh (after
// an interruption too).
//
// Thread safety: the file is changed under its lock file; processes meet
// there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/layout/layout.h"

namespace tandrel {

struct TurnState {
  bool running = false;
  std::string prompt_id;       // empty while it is not known: a waiting prompt's turn
  bool another_waits = false;  // a prompt was submitted while this turn ran
  friend bool operator==(const TurnState&, const TurnState&) = default;
};

TurnState after_prompt_submit(const TurnState& state, const std::string& prompt_id);
TurnState after_stop(const TurnState& state, const std::string& prompt_id);

// The file's text ("" when no turn runs) and back; any other text reads as
// no turn running.
std::string turn_state_text(const TurnState& state);
TurnState parse_turn_state(std::string_view text);

enum class TurnEvent { prompt_submit, stop };

// Applies the event to the perch's .turn file and marks the session busy
// (.idle-ready removed) or idle (.idle-ready created) as the new state says.
// Nothing is created where the perch does not exist. When the lock cannot be
// had at once the event alone decides: busy before a turn, idle after it.
void record_turn_event(const Perch& perch, TurnEvent event, const std::string& prompt_id);

// Forgets the turns (a new session starts with none running).
void forget_turns(const Perch& perch);

}  // namespace tandrel
