#include "vesk/delivery.h"

#include <set>

#include "common/clock.h"
#include "common/listener_record.h"
#include "common/spool.h"
#include "vesk/console_lines.h"
#include "vesk/event_record.h"
#include "vesk/perch_markers.h"

namespace tandrel {

MessageDelivery::MessageDelivery(std::string vesk_id, std::filesystem::path own_perch, std::filesystem::path info_path,
                                 bool psyche, bool one_shot)
    : vesk_id_(std::move(vesk_id)),
      own_perch_(std::move(own_perch)),
      info_path_(std::move(info_path)),
      psyche_(psyche),
      one_shot_(one_shot) {}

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
  const auto drained = drain_messages_detailed(own_perch_);
  if (!drained || drained->empty()) return false;
  mark_record_busy(info_path_);
  clear_idle_ready(own_perch_);
  if (drained->size() >= 2) {
    std::vector<std::string> from_ids;
    for (const SpooledMessage& message : *drained) from_ids.push_back(message.from_id);
    print_drain(drained->size(), senders_text(from_ids));
  }
  for (const SpooledMessage& message : *drained) show(Message{message.from_id, message.body});
  // Otherwise the marker comes back when start-up creates it again.
  return one_shot_;
}

DeliveryOutcome MessageDelivery::on_arrival(const std::string& text) {
  auto [from_id, body] = split_reply_to(text);
  if (idle_ready_exists(own_perch_)) {
    std::vector<Message> batch = split_all(drain_messages(own_perch_).value_or(std::vector<std::string>{}));
    batch.push_back(Message{std::move(from_id), std::move(body)});
    return show_batch(batch);
  }
  (void)enqueue_message(own_perch_, from_id, body);
  if (!spool_deadline_) spool_deadline_ = clock().monotonic_now() + kSpoolTimeout;
  return DeliveryOutcome::go_on;
}

DeliveryOutcome MessageDelivery::check_spool_deadline() {
  if (!spool_deadline_) return DeliveryOutcome::go_on;
  if (idle_ready_exists(own_perch_)) {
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
  if (const auto drained = drain_messages(own_perch_)) {
    outcome = show_batch(split_all(*drained));
  } else if (one_shot_) {
    clear_idle_ready(own_perch_);
    outcome = DeliveryOutcome::one_shot_end;
  }
  spool_deadline_.reset();
  return outcome;
}

DeliveryOutcome MessageDelivery::idle_delivery() {
  if (!idle_ready_exists(own_perch_)) return DeliveryOutcome::go_on;
  // The spool is opened only when something was queued since the last look:
  // an idle iteration touches metadata only.
  if (!take_down_spool_flag(own_perch_)) return DeliveryOutcome::go_on;
  const auto drained = drain_messages(own_perch_);
  if (!drained) {
    raise_spool_flag(own_perch_);  // look again next time
    return DeliveryOutcome::go_on;
  }
  spool_deadline_.reset();
  if (drained->empty()) return DeliveryOutcome::go_on;
  return show_batch(split_all(*drained));
}

std::vector<MessageDelivery::Message> MessageDelivery::split_all(const std::vector<std::string>& texts) {
  std::vector<Message> messages;
  messages.reserve(texts.size());
  for (const std::string& text : texts) {
    auto [from_id, body] = split_reply_to(text);
    messages.push_back(Message{std::move(from_id), std::move(body)});
  }
  return messages;
}

DeliveryOutcome MessageDelivery::show_batch(const std::vector<Message>& messages) {
  clear_idle_ready(own_perch_);
  for (const Message& message : messages) show(message);
  if (one_shot_) return DeliveryOutcome::one_shot_end;
  set_idle_ready(own_perch_);
  return DeliveryOutcome::go_on;
}

void MessageDelivery::show(const Message& message) const {
  emit_event(vesk_id_, message.from_id, message.body, psyche_);
}

}  // namespace tandrel
