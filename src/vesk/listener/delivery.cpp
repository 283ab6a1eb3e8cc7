#include "vesk/listener/delivery.h"

#include <iterator>
#include <set>
#include <utility>

#include "common/base/clock.h"
#include "common/base/file_meta.h"
#include "common/base/message_id.h"
#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "common/store/spool.h"
#include "common/store/sqlite_error.h"
#include "common/wire/message_frame.h"
#include "vesk/output/console_lines.h"
#include "vesk/output/event_record.h"

namespace tandrel {

MessageDelivery::MessageDelivery(std::string vesk_id, Perch own_perch, std::filesystem::path info_path, bool psyche,
                                 bool one_shot, std::optional<OutputPace> pace, ShownHook on_shown)
    : vesk_id_(std::move(vesk_id)),
      own_perch_(std::move(own_perch)),
      spool_flag_(own_perch_.dir),
      info_path_(std::move(info_path)),
      psyche_(psyche),
      one_shot_(one_shot),
      pace_(std::move(pace)),
      on_shown_(std::move(on_shown)) {}

bool MessageDelivery::idle() const {
  return idle_ready_exists(own_perch_) && (!pace_ || pace_->allows(clock().monotonic_now()));
}

std::optional<std::chrono::steady_clock::time_point> MessageDelivery::next_write_allowed() const {
  if (!pace_) return std::nullopt;
  const auto next = pace_->next_allowed();
  if (!next || clock().monotonic_now() >= *next) return std::nullopt;
  return next;
}

namespace {

// Lines of a batch are written once they reach this much.
constexpr std::size_t kWriteChunk = 1024 * 1024;

std::vector<std::int64_t> ids_of(const std::vector<PendingRow>& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const PendingRow& row : rows) ids.push_back(row.id);
  return ids;
}

// A message from the endpoint: its sender, id and text through the framing.
// One that came without an id gets one here, before it is shown or queued.
Event arrived_event(std::string&& text) {
  MessageFrame frame = split_message_frame(std::move(text));
  Event event = message_event(std::move(frame.from_id), std::move(frame.body));
  event.msg_id = frame.msg_id.empty() ? new_message_id() : std::move(frame.msg_id);
  event.re = std::move(frame.re);
  return event;
}

// The sender shown_event gives a row, from views of its texts: no body is
// copied to find it.
std::string shown_sender(std::string_view from_id, std::string_view body) {
  constexpr std::string_view kPrefix = "__REPLY_TO__:";
  if (!from_id.empty()) return std::string(from_id.substr(0, from_id.find('\n')));
  if (!body.starts_with(kPrefix)) return {};
  const std::size_t line_end = body.find('\n', kPrefix.size());
  if (line_end == std::string_view::npos) return {};
  return std::string(body.substr(kPrefix.size(), line_end - kPrefix.size()));
}

// A start-up drain shows the queue a part at a time: at most this many rows,
// or this much text, are held at once.
constexpr std::size_t kDrainPartRows = 512;
constexpr std::size_t kDrainPartBytes = 1024 * 1024;

std::optional<std::string_view> sender_or_none(const std::string& from_id) {
  if (from_id.empty()) return std::nullopt;
  return from_id;
}

}  // namespace

std::string senders_text(const std::vector<std::string>& from_ids) {
  std::set<std::string> senders;
  for (const std::string& from : from_ids) {
    if (!from.empty()) senders.insert(from);
  }
  if (senders.empty()) return "anonymous";
  std::string text;
  for (const std::string& sender : senders) {
    if (!text.empty()) text += ", ";
    text += sender;
  }
  return text;
}

bool MessageDelivery::startup_drain() {
  // What the drain will show is counted first, holding no message: a queue
  // of any length is then shown, and marked, a part at a time.
  const std::int64_t now = now_secs();
  std::size_t count = 0;
  std::set<std::string> senders;
  std::int64_t last_id = 0;
  PendingRows unreadable;
  const auto counted = visit_pending(
      own_perch_.dir, now,
      [&](const PendingRowView& row) {
        ++count;
        last_id = row.id;
        if (std::string sender = shown_sender(row.from_id, row.body); !sender.empty()) senders.insert(std::move(sender));
      },
      [&](const UnreadableRow& row) { unreadable.unreadable.push_back(row); });
  if (!counted) return false;
  (void)events_of(unreadable);  // named once each; they stay queued
  if (count == 0) return false;
  // A listener that goes on listening keeps its pid in the record: a record
  // marked busy would tell a second start of the id that nobody listens.
  if (one_shot_) mark_record_busy(info_path_);
  clear_idle_ready(own_perch_);
  if (count >= 2) print_drain(count, senders_text(std::vector<std::string>(senders.begin(), senders.end())));
  bool written = false;
  for (PendingWindow window{0, last_id, kDrainPartRows, kDrainPartBytes};;) {
    auto part = read_pending(own_perch_.dir, now, window);
    if (!part || (part->messages.empty() && part->unreadable.empty())) break;
    for (const PendingRow& row : part->messages) window.after_id = std::max(window.after_id, row.id);
    for (const UnreadableRow& row : part->unreadable) window.after_id = std::max(window.after_id, row.id);
    const std::vector<std::int64_t> ids = ids_of(part->messages);
    written = write_events(events_of(*part)) || written;
    hand_over_shown();
    (void)mark_delivered(own_perch_.dir, ids, now_secs());
  }
  // The drain is one write against the pace, whatever its parts.
  if (written && pace_) pace_->spend(clock().monotonic_now());
  // Otherwise the marker comes back when start-up creates it again.
  return one_shot_;
}

DeliveryOutcome MessageDelivery::on_arrivals(std::vector<Arrival> arrivals) {
  arrivals_shown_ = false;
  if (arrivals.empty()) return DeliveryOutcome::go_on;
  if (!idle()) {
    queue_arrivals(arrivals);
    return DeliveryOutcome::go_on;
  }
  // Queued messages go first, but the spool is opened only when something
  // was queued since the last look: most arrivals find it empty, and an
  // open costs more than everything else between the frame and its line.
  std::vector<Event> batch;
  std::vector<std::int64_t> spool_ids;
  if (spool_flag_.take_down()) {
    auto rows = read_pending(own_perch_.dir, now_secs());
    if (!rows) {
      spool_flag_.raise();  // look again next time
      // Shown now, the arrivals would come before what waits in the spool;
      // they wait behind it instead.
      queue_arrivals(arrivals);
      return DeliveryOutcome::go_on;
    }
    spool_ids = ids_of(rows->messages);
    batch = events_of(*rows);
  }
  for (Arrival& arrival : arrivals) batch.push_back(arrived_event(std::move(arrival.text)));
  write_batch(std::move(batch));
  arrivals_shown_ = true;
  // Written and flushed: now the senders may learn it, without waiting for
  // the marks of the spool's rows, nor for the history's thread to be told.
  return after_batch(spool_ids, arrivals);
}

void MessageDelivery::queue_arrivals(std::vector<Arrival>& arrivals) {
  std::vector<Event> messages;
  messages.reserve(arrivals.size());
  for (Arrival& arrival : arrivals) messages.push_back(arrived_event(std::move(arrival.text)));
  // One transaction for the batch: one commit, and its senders are told
  // only once every message of it is kept.
  if (auto queued = enqueue_all(own_perch_.dir, messages, now_secs()); !queued) {
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      arrivals[i].receipt.refuse();
      print_message_refused(vesk_id_, sender_or_none(messages[i].from_id), "cannot queue it: " + sqlite::error_text(queued.error()));
    }
    return;
  }
  for (Arrival& arrival : arrivals) arrival.receipt.acknowledge();
  if (!spool_deadline_) spool_deadline_ = clock().monotonic_now() + kSpoolTimeout;
}

DeliveryOutcome MessageDelivery::check_spool_deadline() {
  if (!spool_deadline_) return DeliveryOutcome::go_on;
  if (idle()) {
    // The idle delivery of this iteration shows the queue.
    spool_deadline_.reset();
    return DeliveryOutcome::go_on;
  }
  const auto pending = count_pending(own_perch_.dir, now_secs());
  if (pending && *pending == 0) {
    spool_deadline_.reset();
    return DeliveryOutcome::go_on;
  }
  if (clock().monotonic_now() < *spool_deadline_) return DeliveryOutcome::go_on;

  print_spool_timeout(vesk_id_);
  DeliveryOutcome outcome = DeliveryOutcome::go_on;
  if (auto rows = read_pending(own_perch_.dir, now_secs())) {
    const std::vector<std::int64_t> ids = ids_of(rows->messages);
    outcome = show_batch(events_of(*rows), ids);
  } else if (one_shot_) {
    clear_idle_ready(own_perch_);
    outcome = DeliveryOutcome::one_shot_end;
  }
  spool_deadline_.reset();
  return outcome;
}

DeliveryOutcome MessageDelivery::idle_delivery() {
  if (!idle()) return DeliveryOutcome::go_on;
  // The spool is opened only when something was queued since the last look:
  // an idle iteration touches metadata only.
  if (!spool_flag_.take_down()) return DeliveryOutcome::go_on;
  auto rows = read_pending(own_perch_.dir, now_secs());
  if (!rows) {
    spool_flag_.raise();  // look again next time
    return DeliveryOutcome::go_on;
  }
  spool_deadline_.reset();
  const std::vector<std::int64_t> ids = ids_of(rows->messages);
  std::vector<Event> events = events_of(*rows);
  if (events.empty()) return DeliveryOutcome::go_on;
  return show_batch(std::move(events), ids);
}

std::vector<Event> MessageDelivery::events_of(PendingRows& rows) {
  for (const UnreadableRow& row : rows.unreadable) {
    if (reported_unreadable_.insert(row.id).second) {
      print_spool_row_unreadable(vesk_id_, row.id, row.reason, own_perch_.spool);
    }
  }
  std::vector<Event> events;
  events.reserve(rows.messages.size());
  for (PendingRow& row : rows.messages) events.push_back(shown_event(std::move(row)));
  return events;
}

void MessageDelivery::write_batch(std::vector<Event> events) {
  clear_idle_ready(own_perch_);
  const bool written = write_events(std::move(events));
  if (written && pace_) pace_->spend(clock().monotonic_now());
}

bool MessageDelivery::write_events(std::vector<Event> events) {
  // One write, one flush for a batch of ordinary size. Each body that is not
  // kept for the history is given up as its lines are made, and lines are
  // written out once they pass kWriteChunk: a batch of large messages holds
  // little more than the one being shown, twice over at most, beside what
  // the history is handed.
  std::string lines;
  bool written = false;
  std::vector<HistoryMessage> shown;
  for (Event& event : events) {
    std::string more = event_lines_of(vesk_id_, event, psyche_);
    if (on_shown_ && event.kind == EventKind::message && !event.msg_id.empty() && !more.empty()) {
      HistoryMessage message;
      message.msg_id = std::move(event.msg_id);
      message.from_id = std::move(event.from_id);
      message.body = std::move(event.body);
      message.re = std::move(event.re);
      shown.push_back(std::move(message));
    } else {
      event.body = std::string();  // its record is made: a large one is not held twice
    }
    if (lines.empty()) {
      lines = std::move(more);
    } else {
      lines += more;
    }
    if (lines.size() >= kWriteChunk) {
      write_out(lines);
      lines = std::string();
      written = true;
    }
  }
  if (!lines.empty()) {
    write_out(lines);
    written = true;
  }
  shown_.insert(shown_.end(), std::make_move_iterator(shown.begin()), std::make_move_iterator(shown.end()));
  return written;
}

void MessageDelivery::hand_over_shown() {
  if (shown_.empty()) return;
  on_shown_(std::exchange(shown_, {}));
}

// The marker comes back as soon as the batch is written, and before any
// sender of it is told: whoever marks the session busy once it has seen the
// batch or heard of it (its hooks as a turn starts, a sender, a person) is
// not undone afterwards, neither by this nor by a mark that waits for
// another writer's lock. Shown first, marked after: a crash between the two
// shows these rows again at the next look instead of losing them. A failed
// mark leaves them pending the same way.
DeliveryOutcome MessageDelivery::after_batch(const std::vector<std::int64_t>& spool_ids,
                                             std::vector<Arrival>& arrivals) {
  if (!one_shot_) set_idle_ready(own_perch_);
  for (Arrival& arrival : arrivals) arrival.receipt.acknowledge();
  hand_over_shown();
  (void)mark_delivered(own_perch_.dir, spool_ids, now_secs());
  return one_shot_ ? DeliveryOutcome::one_shot_end : DeliveryOutcome::go_on;
}

DeliveryOutcome MessageDelivery::show_batch(std::vector<Event> events, const std::vector<std::int64_t>& spool_ids) {
  write_batch(std::move(events));
  std::vector<Arrival> no_arrivals;
  return after_batch(spool_ids, no_arrivals);
}

}  // namespace tandrel
