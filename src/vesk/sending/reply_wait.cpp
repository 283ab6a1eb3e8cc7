/*
 * Polls the history until the message has an answer or the time is up, and then settles how far it
 * got from the last row seen or, failing that, from one look at the spool. At least one look is
 * made, even with a limit of zero or less.
 */
#include "vesk/sending/reply_wait.h"

#include <algorithm>

#include "common/base/clock.h"
#include "common/store/sqlite_error.h"

namespace tandrel {
namespace {

using std::chrono::milliseconds;

constexpr auto kLongestReplyWait = std::chrono::hours(24 * 365 * 10);

// How far an unanswered message got, by what was seen.
ReplyWait unanswered(const std::optional<HistoryMessage>& message, const SentMessage& sent,
                     const std::string& history_failure) {
  if (message && message->shown_at) return ReplyWait{ReplyWait::State::shown, {}, {}};
  // A limit of zero makes this a single look, so the empty pause is never called.
  const ShownWait shown = wait_until_shown(sent, milliseconds(0), [](milliseconds) {});
  switch (shown.state) {
    case ShownWait::State::shown: return ReplyWait{ReplyWait::State::shown, {}, {}};
    case ShownWait::State::queued: return ReplyWait{ReplyWait::State::queued, {}, {}};
    case ShownWait::State::unknown: break;
  }
  return ReplyWait{ReplyWait::State::unknown, {}, history_failure.empty() ? shown.reason : history_failure};
}

}  // namespace

ReplyWait wait_for_reply(const Home& home, const std::string& msg_id, const SentMessage& sent, milliseconds limit,
                         const Pause& pause) {
  const auto deadline = clock().monotonic_now() + std::clamp(limit, milliseconds(0), milliseconds(kLongestReplyWait));
  std::optional<HistoryMessage> last_seen;
  std::string failure;
  for (;;) {
    const auto found = find_message(home.history(), msg_id);
    if (found) {
      // Only a failure of the latest look is reported, while last_seen outlives failed looks.
      failure.clear();
      if (*found) last_seen = **found;
      if (last_seen && !last_seen->answered_by.empty()) {
        const auto answer = find_message(home.history(), last_seen->answered_by);
        // An answer that is named but cannot be loaded is tried again at the next look.
        if (answer && *answer) return ReplyWait{ReplyWait::State::answered, std::move(**answer), {}};
      }
    } else {
      failure = "cannot read the history: " + sqlite::error_text(found.error());
    }
    const auto now = clock().monotonic_now();
    if (now >= deadline) return unanswered(last_seen, sent, failure);
    // With a limit of 450 ms the pauses are 200, 200 and at most 50; rounding up keeps a remainder
    // under 1 ms from becoming a pause of zero.
    pause(std::min(kAnswerLookInterval, std::chrono::ceil<milliseconds>(deadline - now)));
  }
}

}  // namespace tandrel
