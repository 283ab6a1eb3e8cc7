#include "vesk/delivery.h"

#include <set>

#include "common/clock.h"
#include "common/file_meta.h"
#include "common/layout.h"
#include "common/listener_record.h"
#include "common/output.h"
#include "common/spool.h"
#include "vesk/console_lines.h"
#include "vesk/event_record.h"
#include "vesk/perch_markers.h"

namespace tandrel {

MessageDelivery::MessageDelivery(std::string vesk_id, std::filesystem::path own_perch, std::filesystem::path info_path,
                                 bool psyche, bool one_shot, std::optional<OutputPace> pace)
    : vesk_id_(std::move(vesk_id)),
      own_perch_(std::move(own_perch)),
      idle_marker_(idle_ready_marker_of(own_perch_)),
      spool_flag_(own_perch_),
      info_path_(std::move(info_path)),
      psyche_(psyche),
      one_shot_(one_shot),
      pace_(std::move(pace)) {}

bool MessageDelivery::idle() const {
  return metadata_readable(idle_marker_) && (!pace_ || pace_->allows(clock().monotonic_now()));
}

// One write, one flush, for however many records.
void MessageDelivery::write_batch(const std::string& lines) {
  if (lines.empty()) return;
  write_out(lines);
  if (pace_) pace_->spend(clock().monotonic_now());
}

namespace {

std::vector<std::int64_t> ids_of(const std::vector<PendingMessage>& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const PendingMessage& row : rows) ids.push_back(row.id);
  return ids;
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
  const auto pending = read_pending(own_perch_);
  if (!pending || pending->empty()) return false;
  mark_record_busy(info_path_);
  clear_idle_ready(own_perch_);
  if (pending->size() >= 2) {
    std::vector<std::string> from_ids;
    for (const PendingMessage& row : *pending) from_ids.push_back(row.message.from_id);
    print_drain(pending->size(), senders_text(from_ids));
  }
  std::string lines;
  for (const PendingMessage& row : *pending) {
    lines += event_lines(vesk_id_, row.message.from_id, row.message.body, psyche_);
  }
  write_batch(lines);
  (void)mark_delivered(own_perch_, ids_of(*pending));
  // Otherwise the marker comes back when start-up creates it again.
  return one_shot_;
}

DeliveryOutcome MessageDelivery::on_arrivals(std::vector<Arrival> arrivals) {
  if (arrivals.empty()) return DeliveryOutcome::go_on;
  if (idle()) {
    // Queued messages go first, but the spool is opened only when something
    // was queued since the last look: most arrivals find it empty, and an
    // open costs more than everything else between the frame and its line.
    std::vector<PendingMessage> pending;
    if (spool_flag_.take_down()) {
      if (auto rows = read_pending(own_perch_)) {
        pending = std::move(*rows);
      } else {
        spool_flag_.raise();  // look again next time
      }
    }
    std::vector<Message> batch = split_all(pending);
    for (const Arrival& arrival : arrivals) {
      auto [from_id, body] = split_reply_to(arrival.text);
      batch.push_back(Message{std::move(from_id), std::move(body)});
    }
    const DeliveryOutcome outcome = show_batch(batch, ids_of(pending));
    // Written and flushed: now the senders may learn it.
    for (Arrival& arrival : arrivals) arrival.receipt.acknowledge();
    return outcome;
  }
  bool queued_any = false;
  for (Arrival& arrival : arrivals) {
    const auto [from_id, body] = split_reply_to(arrival.text);
    if (auto queued = enqueue_message(own_perch_, from_id, body); !queued) {
      arrival.receipt.refuse();
      print_message_refused(vesk_id_, from_id.empty() ? std::nullopt : std::optional<std::string_view>(from_id),
                            "cannot queue it: " + queued.error());
      continue;
    }
    arrival.receipt.acknowledge();
    queued_any = true;
  }
  if (queued_any && !spool_deadline_) spool_deadline_ = clock().monotonic_now() + kSpoolTimeout;
  return DeliveryOutcome::go_on;
}

DeliveryOutcome MessageDelivery::check_spool_deadline() {
  if (!spool_deadline_) return DeliveryOutcome::go_on;
  if (idle()) {
    // The idle delivery of this iteration shows the queue.
    spool_deadline_.reset();
    return DeliveryOutcome::go_on;
  }
  const auto pending = count_pending(own_perch_);
  if (pending && *pending == 0) {
    spool_deadline_.reset();
    return DeliveryOutcome::go_on;
  }
  if (clock().monotonic_now() < *spool_deadline_) return DeliveryOutcome::go_on;

  print_spool_timeout(vesk_id_);
  DeliveryOutcome outcome = DeliveryOutcome::go_on;
  if (const auto pending = read_pending(own_perch_)) {
    outcome = show_batch(split_all(*pending), ids_of(*pending));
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
  const auto pending = read_pending(own_perch_);
  if (!pending) {
    spool_flag_.raise();  // look again next time
    return DeliveryOutcome::go_on;
  }
  spool_deadline_.reset();
  if (pending->empty()) return DeliveryOutcome::go_on;
  return show_batch(split_all(*pending), ids_of(*pending));
}

std::vector<MessageDelivery::Message> MessageDelivery::split_all(const std::vector<PendingMessage>& rows) {
  std::vector<Message> messages;
  messages.reserve(rows.size());
  for (const PendingMessage& row : rows) {
    // Through the reply-to framing, as a message from the endpoint is.
    auto [from_id, body] = split_reply_to(frame_reply_to(row.message.from_id, row.message.body));
    messages.push_back(Message{std::move(from_id), std::move(body)});
  }
  return messages;
}

// Shown first, marked after: a crash between the two shows these rows again
// at the next look instead of losing them. A failed mark leaves them pending
// the same way.
DeliveryOutcome MessageDelivery::show_batch(const std::vector<Message>& messages,
                                            const std::vector<std::int64_t>& spool_ids) {
  clear_idle_ready(own_perch_);
  std::string lines;
  for (const Message& message : messages) lines += event_lines(vesk_id_, message.from_id, message.body, psyche_);
  write_batch(lines);
  (void)mark_delivered(own_perch_, spool_ids);
  if (one_shot_) return DeliveryOutcome::one_shot_end;
  set_idle_ready(own_perch_);
  return DeliveryOutcome::go_on;
}

}  // namespace tandrel
