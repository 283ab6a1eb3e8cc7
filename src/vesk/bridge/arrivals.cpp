#include "vesk/bridge/arrivals.h"

#include <map>

#include "common/base/file_meta.h"
#include "common/base/message_id.h"
#include "common/store/event.h"
#include "common/layout/layout.h"
#include "common/store/spool.h"
#include "common/store/sqlite_db.h"
#include "common/store/sqlite_error.h"

namespace tandrel::bridge {
namespace {

using platform::Result;

// The rows of the ids recorded already.
Result<std::map<std::string, std::int64_t>> recorded(const std::filesystem::path& dir,
                                                     const std::vector<Arrival>& arrivals) {
  std::map<std::string, std::int64_t> found;
  const std::filesystem::path file = spool_file_of(dir);
  if (!metadata_readable(file)) return found;
  TRY_VALUE(db, sqlite::open_shared(file));
  TRY_VALUE(table, db.has_table("bridge_arrivals"));
  if (!table) return found;
  for (const Arrival& arrival : arrivals) {
    TRY_VALUE(statement, db.prepare("SELECT row_id FROM bridge_arrivals WHERE message_id = ?1"));
    TRY(statement.bind(1, arrival.message_id));
    TRY_VALUE(has_row, statement.step());
    if (has_row) found[arrival.message_id] = statement.column_integer(0).value_or(0);
  }
  return found;
}

}  // namespace

namespace {

// Queues the fresh arrivals and records their ids, in one transaction. When
// one of them turns out to be recorded already, nothing is kept and the
// answer is false: the caller looks again at what is recorded.
Result<bool> keep_fresh(const std::filesystem::path& dir, const std::vector<Arrival>& arrivals,
                        const std::vector<std::size_t>& fresh_of, std::vector<KeptArrival>& kept, std::int64_t now) {
  std::vector<Event> fresh;
  for (const std::size_t i : fresh_of) {
    // A message from another machine is a message of its sender there,
    // under the id its sender gave it (message_id.h), so that the session
    // can answer it by that id; a listener gives one to a message that came
    // without when it shows it.
    Event message = message_event(arrivals[i].from_id, arrivals[i].body);
    if (is_message_id(arrivals[i].msg_id)) message.msg_id = arrivals[i].msg_id;
    if (is_message_id(arrivals[i].re)) message.re = arrivals[i].re;
    fresh.push_back(std::move(message));
  }
  bool repeated = false;
  const Result<void> queued = enqueue_all(dir, fresh, now, [&](sqlite::Database& db) -> Result<void> {
    TRY(db.exec("CREATE TABLE IF NOT EXISTS bridge_arrivals (message_id TEXT PRIMARY KEY, row_id INTEGER NOT NULL, "
                "kept_at INTEGER NOT NULL)"));
    // The rows of one transaction's inserts are numbered in a row: nobody
    // else writes meanwhile.
    TRY_VALUE(last, db.prepare("SELECT last_insert_rowid()"));
    TRY_VALUE(has_row, last.step());
    const std::int64_t last_row = has_row ? last.column_integer(0).value_or(0) : 0;
    const std::int64_t first_row = last_row - static_cast<std::int64_t>(fresh.size()) + 1;
    TRY_VALUE(record, db.prepare("INSERT INTO bridge_arrivals (message_id, row_id, kept_at) VALUES (?1, ?2, ?3)"));
    for (std::size_t n = 0; n < fresh.size(); ++n) {
      const std::int64_t row = first_row + static_cast<std::int64_t>(n);
      kept[fresh_of[n]].row_id = row;
      record.reset();
      TRY(record.bind_all(arrivals[fresh_of[n]].message_id, row, now));
      const Result<void> recorded = record.for_each_row([](const sqlite::Statement&) {});
      if (!recorded && recorded.error() == sqlite::Errc::constraint) {
        // Kept before: roll all of it back.
        repeated = true;
        return std::unexpected(recorded.error());
      }
      TRY(recorded);
    }
    return {};
  });
  if (!queued && repeated) return false;
  if (!queued) return std::unexpected(queued.error());
  return true;
}

}  // namespace

Result<std::vector<KeptArrival>> keep_arrivals(const std::filesystem::path& dir, const std::vector<Arrival>& arrivals,
                                               std::int64_t now) {
  // Most arrivals come once: they are kept in one transaction without a
  // look first; only when one of them was kept before is what is recorded
  // read, and the rest kept then.
  std::map<std::string, std::int64_t> earlier;
  for (bool looked = false;; looked = true) {
    if (looked) {
      TRY_VALUE(recorded_now, recorded(dir, arrivals));
      earlier = std::move(recorded_now);
    }
    std::vector<KeptArrival> kept(arrivals.size());
    std::vector<std::size_t> fresh_of;  // which arrivals are queued now
    std::map<std::string, std::size_t> first_in_batch;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      const Arrival& arrival = arrivals[i];
      kept[i].message_id = arrival.message_id;
      if (const auto found = earlier.find(arrival.message_id); found != earlier.end()) {
        kept[i].row_id = found->second;
        kept[i].earlier = true;
      } else if (!first_in_batch.contains(arrival.message_id)) {
        first_in_batch[arrival.message_id] = i;
        fresh_of.push_back(i);
      }
    }
    if (!fresh_of.empty()) {
      TRY_VALUE(done, keep_fresh(dir, arrivals, fresh_of, kept, now));
      if (!done) {
        if (looked) {
          return std::unexpected(platform::make_error(platform::Errc::malformed, "arrivals recorded while kept"));
        }
        continue;
      }
    }
    // A repeat within the batch is the first one's row.
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      const auto first = first_in_batch.find(arrivals[i].message_id);
      if (first != first_in_batch.end() && first->second != i && !kept[i].earlier) {
        kept[i].row_id = kept[first->second].row_id;
        kept[i].earlier = true;
      }
    }
    return kept;
  }
}

Result<void> forget_arrivals_before(const std::filesystem::path& dir, std::int64_t before) {
  const std::filesystem::path file = spool_file_of(dir);
  if (!metadata_readable(file)) return {};
  TRY_VALUE(db, sqlite::open_shared(file));
  TRY_VALUE(table, db.has_table("bridge_arrivals"));
  if (!table) return {};
  return db.execute("DELETE FROM bridge_arrivals WHERE kept_at < ?1", before);
}

}  // namespace tandrel::bridge
