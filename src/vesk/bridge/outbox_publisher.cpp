/*
 * Empties the outbox batch by batch: each message becomes a JSON payload, is refused or published,
 * and has its new state written back. That write takes messages out of the waiting state, so the
 * next read finds the ones behind them. With 600 waiting, all stored, the batches are 256, 256 and
 * 88, and the short one ends the drain.
 */
#include "vesk/bridge/outbox_publisher.h"

#include <fmt/format.h>

#include "common/base/clock.h"
#include "common/store/sqlite_error.h"
#include "vesk/bridge/bridge_files.h"
#include "vesk/bridge/console.h"
#include "vesk/bridge/receipt_intake.h"
#include "vesk/bridge/subjects.h"
#include "vesk/bridge/wire.h"

namespace tandrel::bridge {

DrainResult OutboxPublisher::drain() {
  DrainResult result;
  for (;;) {
    auto batch = outbox_.waiting(kPublishBatch);
    if (!batch) {
      result.held = "the outbox cannot be read: " + sqlite::error_text(batch.error());
      return result;
    }
    if (batch->empty()) return result;
    // Tested after the empty check, so a drain with nothing to send is not reported as held.
    if (!link_.connected()) {
      result.held = "the server cannot be reached";
      return result;
    }
    std::vector<Publication> publications;
    // Runs parallel to publications, since refused messages shift the positions: outcomes[i]
    // belongs to published[i]. The pointers reach into batch, which must stay unchanged until the
    // outcomes are read.
    std::vector<const OutboxMessage*> published;
    std::vector<StateChange> changes;
    const std::size_t limit = link_.max_payload();
    for (const OutboxMessage& message : *batch) {
      std::string payload = message_json(WireMessage{message.id, message.from_id, host_, message.to_id, message.to_host,
                                                     message.body, message.created_ms, message.msg_id, message.re});
      // The limit applies to the whole JSON payload, not to the body alone.
      if (payload.size() > limit) {
        const std::string reason =
            "it is larger than the server takes (" + std::to_string(limit / 1024) + " KiB with its envelope)";
        print_message_refused(host_, message.id, message.to_id + "@" + message.to_host, message.from_id + "@" + host_,
                              reason);
        changes.push_back(StateChange{message.id, DeliveryState::refused, reason});
        ++result.refused;
        continue;
      }
      publications.push_back(Publication{message_subject(message.to_host, message.to_id), message.id, std::move(payload)});
      published.push_back(&message);
    }
    trace_bridge(host_, fmt::format("publishing {}", publications.size()));
    const std::vector<Published> outcomes = link_.publish(publications, kPublishTimeout);
    trace_bridge(host_, "published");
    std::optional<std::string> failure;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i].stored) {
        changes.push_back(StateChange{published[i]->id, DeliveryState::stored, {}});
        ++result.stored;
      } else if (!failure) {
        // Only the first error is kept, but the loop goes on so that later messages the server
        // stored are still marked.
        failure = outcomes[i].error;
      }
    }
    auto applied = outbox_.apply(changes, now_ms());
    if (!applied) {
      // Published but not marked: they go again, and the server drops the
      // copies.
      result.held = "the outbox cannot be written: " + sqlite::error_text(applied.error());
      return result;
    }
    if (result.refused > 0) follow_in_history(history_, *applied, now_secs());
    if (failure) {
      result.held = *failure;
      return result;
    }
    if (batch->size() < kPublishBatch) return result;
  }
}

}  // namespace tandrel::bridge
