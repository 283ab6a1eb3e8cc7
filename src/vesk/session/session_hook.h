// `vesk hook <event>`: what the assistant's hooks run. The client runs a hook
// before every turn, after every turn, at session start and at session end,
// each with a JSON object on standard input that names the session. The hook
// finds that session's listener through the session claims and:
//   SessionStart      claims the session's listener id, puts vesk on the
//                     PATH of the session's shell (CLAUDE_ENV_FILE) and prints
//                     what the model should know: its id, the live peers and
//                     how to reply; the client adds that text to the session;
//   UserPromptSubmit  marks the session busy (.idle-ready removed): messages
//                     that arrive during the turn wait in the spool; and
//                     tells the model, once per change, that its listener
//                     is not running, or that peers joined or left
//                     (session_notices.h);
//   Stop              marks it idle again (.idle-ready created): the listener
//                     shows what waited; unless a prompt typed during the
//                     turn runs next (session_turns.h);
//   SessionEnd        asks the session's listener to stop (.stop), unless the
//                     session goes on in the same client (/clear, /resume).
// A hook never fails the session: whatever happens it ends with status 0 and
// says at most one line on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/session/session_notices.h"

namespace tandrel {

enum class HookEvent { session_start, prompt_submit, stop, session_end };

// The client's event name ("SessionStart", "UserPromptSubmit", "Stop",
// "SessionEnd"); nullopt for any other.
std::optional<HookEvent> parse_hook_event(std::string_view name);

// What is read of the hook's input. Missing or malformed members, and input
// that is not a JSON object, leave the fields empty.
struct HookInput {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> event_name;  // hook_event_name
  std::optional<std::string> reason;      // SessionEnd's reason
  std::optional<std::string> prompt_id;   // the turn's, before and after it
};
HookInput parse_hook_input(std::string_view text);

// Whether a SessionEnd with this reason leaves the client running with the
// same listener ("clear" and "resume" start another session in it).
bool session_goes_on(const std::optional<std::string>& reason);

// The text SessionStart prints. vesk_command is how the model runs vesk:
// "vesk" when it is on the shell's PATH, else the quoted executable. The
// text says when it was made (as_of, epoch seconds): the client does not show
// a start context equal to one the session has already seen, so a resumed
// session whose peers are as they once were is told again.
std::string session_start_context(const std::string& own_id, const std::vector<LivePeer>& peers,
                                  const std::string& vesk_command, std::int64_t as_of);

struct HookOutcome {
  std::string out;   // for the client (SessionStart's context)
  std::string note;  // one line for standard error, or empty
};

// Runs the hook for the event argument (empty: the input's hook_event_name)
// and the input's text. Never throws.
HookOutcome run_hook(std::string_view event_argument, std::string_view input_text);

}  // namespace tandrel
