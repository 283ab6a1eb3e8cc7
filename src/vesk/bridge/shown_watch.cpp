#include "vesk/bridge/shown_watch.h"

#include <algorithm>
#include <map>

#include "common/base/file_meta.h"
#include "common/store/spool.h"
#include "common/store/sqlite_db.h"
#include "vesk/bridge/bridge_files.h"
#include "vesk/bridge/local_listeners.h"
#include "vesk/bridge/receipt_batches.h"
#include "vesk/bridge/subjects.h"
#include "vesk/bridge/wire.h"

namespace tandrel::bridge {
namespace {

// The marks of the rows of one spool: row id to delivered; a row missing
// from the map is gone. nullopt when the spool cannot be read now. Rows kept
// together lie together: one range is read, unless they lie far apart.
std::optional<std::map<std::int64_t, bool>> marks_of(const std::filesystem::path& dir,
                                                     const std::vector<std::int64_t>& rows) {
  std::map<std::int64_t, bool> marks;
  const std::filesystem::path file = spool_file_of(dir);
  if (!metadata_readable(file) || rows.empty()) return marks;
  // Read-only: a reader that cannot write cannot checkpoint the log when it
  // closes, which would hold the listener's next look at its spool up for
  // the length of a flush.
  auto db = sqlite::Database::open_read_only(file, false);
  if (!db) return std::nullopt;
  db->wait_finely_when_busy(std::chrono::milliseconds(1000));
  const auto [first, last] = std::minmax_element(rows.begin(), rows.end());
  const bool close = static_cast<std::size_t>(*last - *first) < 4 * rows.size() + 64;
  auto read = close ? spool_reads::marks_between(*db, *first, *last) : spool_reads::row_marks(*db, rows);
  if (!read) return std::nullopt;
  for (const SpoolRowMark& mark : *read) marks[mark.id] = mark.delivered;
  return marks;
}

// What the sender of a kept message is to be told now, or nullopt for
// nothing yet: shown once marked; kept while a running listener with an idle
// session is about to show it (once); queued once its session has looked
// busy longer than a listener's write takes (it clears its idle marker while
// it writes a batch), once the grace is over, or when no listener runs.
std::optional<DeliveryState> news_of(bool shown, const LocalListenerState& listener, std::int64_t age_ms,
                                     bool told_kept) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (shown) return DeliveryState::shown;
  const bool in_grace = age_ms < duration_cast<milliseconds>(kShowGrace).count();
  if (!listener.running || !in_grace) return DeliveryState::queued;
  if (!listener.idle) {
    if (age_ms >= duration_cast<milliseconds>(kBusyAfter).count()) return DeliveryState::queued;
    return std::nullopt;
  }
  if (told_kept) return std::nullopt;
  return DeliveryState::kept;
}

}  // namespace

ShownWatch::Step ShownWatch::look() {
  Step step;
  if (read_again_.exchange(false)) {
    auto read = outbox_.watched();
    if (!read) {
      read_again_.store(true);
      return step;
    }
    watched_ = std::move(*read);
  }
  if (watched_.empty()) return step;
  const std::vector<WatchedArrival>* watched = &watched_;
  const std::int64_t now = now_ms();
  const std::int64_t grace_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kShowGrace).count();
  const std::int64_t longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWatch).count();

  std::map<std::filesystem::path, std::vector<std::int64_t>> rows_by_spool;
  for (const WatchedArrival& arrival : *watched) rows_by_spool[arrival.spool_dir].push_back(arrival.row_id);
  std::map<std::filesystem::path, std::optional<std::map<std::int64_t, bool>>> marks;
  for (const auto& [dir, rows] : rows_by_spool) marks[dir] = marks_of(dir, rows);
  std::map<std::string, LocalListenerState> listeners;

  std::vector<WireReceipt> receipts;
  std::vector<std::string> hosts;
  std::vector<std::string> ended;
  for (const WatchedArrival& arrival : *watched) {
    const auto& spool_marks = marks[arrival.spool_dir];
    if (!spool_marks) continue;  // not readable now: look again later
    const auto mark = spool_marks->find(arrival.row_id);
    if (mark == spool_marks->end() || now - arrival.kept_ms > longest_ms) {
      // Gone from the spool unshown (forgotten), or watched too long: its
      // sender keeps what it was told last.
      ended.push_back(arrival.id);
      continue;
    }
    if (!mark->second && arrival.told_queued) continue;
    auto listener = listeners.find(arrival.to_id);
    if (listener == listeners.end()) {
      listener = listeners.emplace(arrival.to_id, local_listener_state(home_, arrival.to_id)).first;
    }
    const std::int64_t age = now - arrival.kept_ms;
    if (!mark->second && age < grace_ms) step.young = true;
    const std::optional<DeliveryState> news =
        news_of(mark->second, listener->second, age, told_kept_.contains(arrival.id));
    if (!news) continue;
    receipts.push_back(WireReceipt{arrival.id, *news, {}, host_, now});
    hosts.push_back(arrival.from_host);
  }
  const std::vector<bool> stored = publish_receipts(link_, hosts, receipts);
  std::vector<std::string> queued;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!stored[i]) continue;
    const std::string& id = receipts[i].id;
    switch (receipts[i].state) {
      case DeliveryState::shown:
        ended.push_back(id);
        told_kept_.erase(id);
        break;
      case DeliveryState::queued:
        queued.push_back(id);
        break;
      default:
        told_kept_.insert(id);
        break;
    }
  }
  (void)outbox_.mark_told_queued(queued);
  (void)outbox_.unwatch(ended);
  const std::set<std::string> now_queued(queued.begin(), queued.end());
  const std::set<std::string> gone(ended.begin(), ended.end());
  std::erase_if(watched_, [&](const WatchedArrival& arrival) { return gone.contains(arrival.id); });
  for (WatchedArrival& arrival : watched_) {
    if (now_queued.contains(arrival.id)) arrival.told_queued = true;
  }
  step.watched = watched_.size();
  return step;
}

}  // namespace tandrel::bridge
