#include "vesk/session/session_turns.h"

#include <chrono>

#include "common/base/file_meta.h"
#include "common/layout/atomic_write.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "platform/files.h"

namespace tandrel {
namespace {

constexpr std::string_view kRunning = "running";

// Hooks hold the lock for a read and a rename; the whole hook has 50 ms.
constexpr std::chrono::milliseconds kTurnLockBound{10};

}  // namespace

TurnState after_prompt_submit(const TurnState& state, const std::string& prompt_id) {
  if (state.running && (state.prompt_id.empty() || state.prompt_id == prompt_id)) {
    return TurnState{true, prompt_id, true};
  }
  return TurnState{true, prompt_id, false};
}

TurnState after_stop(const TurnState& state, const std::string& prompt_id) {
  if (state.running && state.another_waits && state.prompt_id == prompt_id) return TurnState{true, "", false};
  return TurnState{};
}

std::string turn_state_text(const TurnState& state) {
  if (!state.running) return {};
  return std::string(kRunning) + "\t" + state.prompt_id + "\t" + (state.another_waits ? "1" : "0") + "\n";
}

TurnState parse_turn_state(std::string_view text) {
  if (!text.ends_with('\n')) return {};
  text.remove_suffix(1);
  const auto first = text.find('\t');
  const auto second = text.rfind('\t');
  if (first == std::string_view::npos || second == first || text.substr(0, first) != kRunning) return {};
  const std::string_view waits = text.substr(second + 1);
  if (waits != "0" && waits != "1") return {};
  return TurnState{true, std::string(text.substr(first + 1, second - first - 1)), waits == "1"};
}

void record_turn_event(const Perch& perch, TurnEvent event, const std::string& prompt_id) {
  if (!metadata_readable(perch.dir)) return;
  const std::filesystem::path& file = perch.turn_state;
  bool busy = event == TurnEvent::prompt_submit;
  if (auto lock = platform::FileLock::acquire_within(lock_file_for(file), kTurnLockBound)) {
    const TurnState before = parse_turn_state(platform::read_file(file).value_or(std::string()));
    const TurnState after =
        event == TurnEvent::prompt_submit ? after_prompt_submit(before, prompt_id) : after_stop(before, prompt_id);
    if (after != before) (void)write_atomic(file, turn_state_text(after));
    busy = after.running;
  }
  if (busy) {
    clear_idle_ready(perch);
  } else {
    set_idle_ready(perch);
  }
}

void forget_turns(const Perch& perch) { remove_file_quietly(perch.turn_state); }

}  // namespace tandrel
