// Waiting, after a send, until the recipient's session has been shown the
// message: written to the listener's standard output, either directly or
// from its spool.
//
// The listener ends the sender's connection in order only after it has shown
// the message or committed it to its spool, and it marks a spool row
// delivered only after it has shown it. So: a message queued by the sender
// itself is shown once its own row is marked; a message the listener took is
// shown at once unless a row holding it appeared in the spool after the
// sender's last look before sending, and otherwise once that row is marked.
// When several such rows hold the same text (the same message sent twice at
// the same time), every one of them must be marked: one of them is this one.
//
// The spool is only read (spool_marks.h); the clock is clock(), and pause is
// how the wait passes time between looks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/wire/transport.h"

namespace tandrel {

// How often the spool is looked at while waiting.
inline constexpr std::chrono::milliseconds kShownLookInterval{200};

struct SentMessage {
  std::filesystem::path spool_dir;  // the recipient's perch
  // last_spool_row_id of that spool, read before sending.
  std::int64_t last_row_before = 0;
  SendReceipt receipt;  // read or queued
  // The message as it was sent, which outlives this (a body may be the
  // largest a listener takes: not copied).
  std::string_view sender;
  std::string_view body;
};

struct ShownWait {
  enum class State {
    shown,    // written to the session's output
    queued,   // the time ran out with it still waiting in the spool
    unknown,  // the spool could not tell (unreadable, or the row left it unmarked)
  };
  State state = State::unknown;
  std::string reason;  // unknown: why
};

// What the recipient's listener did with a message it read, as one look at
// the spool and the perch tells: showed it at once, or queued it (the rows
// that hold it wait undelivered) because its session is busy, or while its
// session is idle because the listener paces what it writes for the
// assistant's client (output_pace.h).
enum class TakenBy { shown, queued_while_busy, queued_by_pace, unknown };
TakenBy what_the_listener_did(const SentMessage& sent);

using Pause = std::function<void(std::chrono::milliseconds)>;

// Looks at once, then every kShownLookInterval until limit has passed.
ShownWait wait_until_shown(const SentMessage& sent, std::chrono::milliseconds limit, const Pause& pause);

}  // namespace tandrel
