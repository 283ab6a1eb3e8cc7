// Waiting, after a send, for the answer to the message: a message from its
// recipient that names it as the one it answers (history.h). The history is
// only read (read_unchanged), at once and then every kAnswerLookInterval.
//
// When the time runs out unanswered, the wait says how far the message got,
// by what was seen: shown to the session (the history says so, or the
// recipient's spool does as wait_until_shown reads it), or still queued.
//
// Thread safety: may be called from any thread.
#pragma once

#include <chrono>
#include <string>

#include "common/layout/layout.h"
#include "common/store/history.h"
#include "vesk/sending/send_wait.h"

namespace tandrel {

inline constexpr std::chrono::milliseconds kAnswerLookInterval{200};

struct ReplyWait {
  enum class State {
    answered,  // the answer came: `answer` holds it
    shown,     // shown to the session, not answered in time
    queued,    // still waiting in the recipient's spool
    unknown,   // neither could be told: `reason` says why
  };
  State state = State::unknown;
  HistoryMessage answer;
  std::string reason;
};

// Waits up to limit (from now) for the answer to the message msg_id, sent as
// sent says; pause passes the time between looks.
ReplyWait wait_for_reply(const Home& home, const std::string& msg_id, const SentMessage& sent,
                         std::chrono::milliseconds limit, const Pause& pause);

}  // namespace tandrel
