/*
 * Sorts a batch of fetched messages into unreadable, refused and deliverable, and settles each
 * kind in turn. take acknowledges unreadable ones at once, publishes the refusals' receipts
 * together, then works through the deliverable ones spool by spool: keep_arrivals stores a group,
 * the outbox is asked to watch it, and the acknowledgement comes last. A receipt that was not
 * published or a group that was not kept leaves its messages unacknowledged, to come again.
 */
#include "vesk/bridge/arrival_keeper.h"

#include <fmt/format.h>

#include <map>

#include "common/base/clock.h"
#include "common/layout/listener_id.h"
#include "common/store/sqlite_error.h"
#include "common/wire/transport.h"
#include "platform/file_name_rules.h"
#include "vesk/bridge/arrivals.h"
#include "vesk/bridge/bridge_files.h"
#include "vesk/bridge/console.h"
#include "vesk/bridge/local_listeners.h"
#include "vesk/bridge/receipt_batches.h"
#include "vesk/bridge/subjects.h"
#include "vesk/bridge/wire.h"

namespace tandrel::bridge {
namespace {

// Why this machine will not deliver the message, or nullopt.
std::optional<std::string> refusal_here(const Home& home, const std::string& host, const WireMessage& message) {
  // An id the naming rules of this platform forbid is turned down before known_here looks for it.
  if (listener_id_refusal(message.to_id, platform::native_file_name_rules())) {
    return "\"" + message.to_id + "\" cannot be a listener id on " + host;
  }
  if (!known_here(home, message.to_id)) return "no such id on " + host;
  if (auto refused = refusal_of(shown_sender(message), message.body)) {
    return "no listener would take it: " + (refused->error ? refused->error->context : std::string("refused"));
  }
  return std::nullopt;
}

// A record outlives the stream's message by a day: the server cannot send
// it again later than that.
constexpr std::int64_t kKeepRecordsSecs =
    std::chrono::duration_cast<std::chrono::seconds>(kStreamMaxAge + std::chrono::hours(24)).count();
constexpr std::int64_t kForgetEverySecs = 3600;

}  // namespace

void ArrivalKeeper::forget_old(const std::filesystem::path& dir, std::int64_t now) {
  auto [at, fresh] = forgotten_at_.try_emplace(dir, 0);
  // A directory not seen before is swept at once; after that, 3599 seconds since the last sweep is
  // too soon and 3600 is enough.
  if (!fresh && now - at->second < kForgetEverySecs) return;
  // Set before the deletion, whose result is ignored, so a failed sweep also waits out the hour.
  at->second = now;
  (void)forget_arrivals_before(dir, now - kKeepRecordsSecs);
}

std::size_t ArrivalKeeper::take(std::vector<std::unique_ptr<Fetched>> fetched) {
  struct ForOne {
    std::vector<Arrival> arrivals;
    // Borrowed from the fetched parameter, which owns them until take returns.
    std::vector<Fetched*> fetched;
    std::vector<std::string> from_hosts;
    std::string to_id;
  };
  // Grouped by spool because each group is one transaction: a spool that fails holds back its own
  // messages and no others.
  std::map<std::filesystem::path, ForOne> by_spool;
  std::vector<WireReceipt> refusals;
  std::vector<std::string> refusal_hosts;
  std::vector<Fetched*> refused;
  const std::int64_t at = now_ms();
  trace_bridge(host_, fmt::format("fetched {}", fetched.size()));
  for (const auto& one : fetched) {
    auto message = parse_message(one->payload());
    if (!message) {
      // Nothing to answer to: a payload of no bridge of ours.
      print_bridge_unreadable(host_, "a message from the server", message.error());
      one->acknowledge();
      continue;
    }
    if (auto reason = refusal_here(home_, host_, *message)) {
      print_message_refused(host_, message->id, message->to_id, shown_sender(*message), *reason);
      // refusals, refusal_hosts and refused grow together, so told[i] below speaks of refused[i].
      refusals.push_back(WireReceipt{message->id, DeliveryState::refused, *reason, host_, at});
      refusal_hosts.push_back(message->from_host);
      refused.push_back(one.get());
      continue;
    }
    const Perch perch = home_.perch(message->to_id);
    ForOne& group = by_spool[perch.dir];
    group.to_id = message->to_id;
    group.arrivals.push_back(Arrival{message->id, shown_sender(*message), std::move(message->body),
                                     std::move(message->msg_id), std::move(message->re)});
    group.fetched.push_back(one.get());
    group.from_hosts.push_back(message->from_host);
  }
  // A refusal is acknowledged once its sender can learn of it.
  const std::vector<bool> told = publish_receipts(link_, refusal_hosts, refusals);
  for (std::size_t i = 0; i < told.size(); ++i) {
    if (told[i]) refused[i]->acknowledge();
  }

  std::size_t kept_count = 0;
  // Spool and arrival records count in seconds, the watch in milliseconds: 1700000000999 becomes
  // 1700000000 here.
  const std::int64_t now = at / 1000;
  for (auto& [dir, group] : by_spool) {
    auto kept = keep_arrivals(dir, group.arrivals, now);
    if (!kept) {
      print_arrivals_held(host_, group.arrivals.size(), sqlite::error_text(kept.error()));
      continue;
    }
    std::vector<WatchedArrival> watched;
    for (std::size_t i = 0; i < kept->size(); ++i) {
      // keep_arrivals answers once per arrival in order, redeliveries too, so index i also fits
      // from_hosts.
      const KeptArrival& arrival = (*kept)[i];
      watched.push_back(WatchedArrival{arrival.message_id, group.from_hosts[i], group.to_id, dir, arrival.row_id, at,
                                       false});
    }
    // Watched before it is acknowledged: a bridge that stops in between
    // gets it again, knows it by its id, and watches it then.
    trace_bridge(host_, fmt::format("kept {}", kept->size()));
    (void)outbox_.watch(watched);
    for (Fetched* one : group.fetched) one->acknowledge();
    kept_count += kept->size();
    forget_old(dir, now);
  }
  return kept_count;
}

}  // namespace tandrel::bridge
