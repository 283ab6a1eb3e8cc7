#include "vesk/sending/send_wait.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/base/clock.h"
#include "common/base/file_meta.h"
#include "common/base/utf8.h"
#include "common/layout/layout.h"
#include "common/store/spool.h"
#include "common/store/spool_marks.h"
#include "common/store/sqlite_error.h"
#include "platform/files.h"

namespace tandrel {
namespace {

using std::chrono::milliseconds;

// Beyond this a wait is as good as endless, and a deadline stays in range.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 10);

// A listener that queues a message it read keeps what the wire carried
// through the reply-to framing: the body loses its trailing line feeds, and a
// body without a sender that starts with the prefix names a sender of its own.
// Views into the message where that is all it takes (every sender of ours);
// the framing made and split again otherwise.
class QueuedForm {
 public:
  QueuedForm(std::string_view sender, std::string_view body) {
    if (!sender.empty() && sender.find('\n') == std::string_view::npos) {
      while (body.ends_with('\n')) body.remove_suffix(1);
      from_id_ = sender;
      body_ = body;
    } else {
      owned_ = split_reply_to(frame_reply_to(sender, body) + "\n");
    }
  }
  std::string_view from_id() const { return owned_ ? std::string_view(owned_->from_id) : from_id_; }
  std::string_view body() const { return owned_ ? std::string_view(owned_->body) : body_; }

 private:
  std::string_view from_id_;
  std::string_view body_;
  std::optional<ReplyTo> owned_;
};

std::vector<std::int64_t> ids_of(const std::vector<SpoolRowMark>& marks) {
  std::vector<std::int64_t> ids;
  for (const SpoolRowMark& mark : marks) ids.push_back(mark.id);
  return ids;
}

// Busy: the session's idle marker is absent, and its hooks say a turn runs
// (or there are no hooks: a listener run by hand). An idle session's marker
// is also absent for the moment its listener writes a batch, which is no
// turn.
bool session_busy(const std::filesystem::path& perch) {
  if (metadata_readable(idle_ready_marker_of(perch))) return false;
  const auto turns = platform::read_file(turn_state_of(perch));
  // The hooks' turn file holds a line that starts "running" while a turn runs
  // (session_turns.h), and nothing between turns.
  return !turns || turns->starts_with("running");
}

ShownWait unknown(std::string reason) { return ShownWait{ShownWait::State::unknown, std::move(reason)}; }

}  // namespace

TakenBy what_the_listener_did(const SentMessage& sent) {
  const QueuedForm stored(sent.sender, sent.body);
  const auto marks = spool_rows_holding(sent.spool_dir, sent.last_row_before, stored.from_id(), stored.body());
  if (!marks) return TakenBy::unknown;
  // Rows already marked were shown in the meantime.
  if (std::ranges::all_of(*marks, &SpoolRowMark::delivered)) return TakenBy::shown;
  return session_busy(sent.spool_dir) ? TakenBy::queued_while_busy : TakenBy::queued_by_pace;
}

ShownWait wait_until_shown(const SentMessage& sent, milliseconds limit, const Pause& pause) {
  const auto deadline = clock().monotonic_now() + std::clamp(limit, milliseconds(0), milliseconds(kLongestWait));
  // The rows that may hold the message; unknown until the first good look
  // when the listener took it.
  std::optional<std::vector<std::int64_t>> rows;
  if (sent.receipt.status == SendReceipt::Status::queued) rows = std::vector<std::int64_t>{sent.receipt.row_id};
  const QueuedForm stored(sent.sender, sent.body);
  std::string failure;

  for (;;) {
    platform::Result<std::vector<SpoolRowMark>> marks;
    if (rows) {
      marks = spool_row_marks(sent.spool_dir, *rows);
    } else {
      marks = spool_rows_holding(sent.spool_dir, sent.last_row_before, stored.from_id(), stored.body());
      // A message the listener queued was committed before the connection
      // ended, so it is there by now; no row means it was shown directly.
      if (marks && marks->empty()) return ShownWait{ShownWait::State::shown, {}};
      if (marks) rows = ids_of(*marks);
    }
    if (marks) {
      if (marks->size() < rows->size()) {
        return unknown("its row left the spool " + path_text(spool_file_of(sent.spool_dir)) +
                       " without being marked delivered");
      }
      if (std::ranges::all_of(*marks, &SpoolRowMark::delivered)) return ShownWait{ShownWait::State::shown, {}};
      failure.clear();
    } else {
      failure = "cannot read the spool " + path_text(spool_file_of(sent.spool_dir)) + ": " + sqlite::error_text(marks.error());
    }

    const auto now = clock().monotonic_now();
    if (now >= deadline) {
      if (!failure.empty()) return unknown(failure);
      return ShownWait{ShownWait::State::queued, {}};
    }
    pause(std::min(kShownLookInterval, std::chrono::ceil<milliseconds>(deadline - now)));
  }
}

}  // namespace tandrel
