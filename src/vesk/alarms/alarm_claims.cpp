/*
 * Makes claims, records them in the spool's fired_alarms table and looks them up again. Recording
 * uses the connection it is given, so the rows stand or fall with the caller's transaction. Both
 * lookups run the same query loop and differ in how they open the spool; each returns the subset
 * of the given claims that has a row. An empty list of claims never opens the database.
 */
#include "vesk/alarms/alarm_claims.h"

#include <fmt/format.h>

#include <atomic>

#include "common/base/clock.h"
#include "common/base/file_meta.h"
#include "common/layout/layout.h"
#include "common/store/spool.h"
#include "common/store/unchanging_read.h"
#include "platform/process.h"

namespace tandrel {
namespace {

platform::Result<std::set<std::string>> look_up(sqlite::Database& db, const std::vector<std::string>& claims) {
  std::set<std::string> recorded;
  TRY_VALUE(table, db.has_table("fired_alarms"));
  // The table exists only once a claim has been recorded; without this test, preparing the SELECT
  // would fail on a spool that has none.
  if (!table) return recorded;
  for (const std::string& claim : claims) {
    TRY_VALUE(statement, db.prepare("SELECT 1 FROM fired_alarms WHERE claim = ?1"));
    TRY(statement.bind(1, claim));
    TRY_VALUE(found, statement.step());
    if (found) recorded.insert(claim);
  }
  return recorded;
}

}  // namespace

std::string new_alarm_claim() {
  // The count is shared by all threads and keeps claims apart when the clock gives the same value
  // twice: 41-900-1, then 41-900-2.
  static std::atomic<std::uint64_t> count{0};
  return fmt::format("{}-{}-{}", platform::current_pid(), unix_nanos_or_zero(), ++count);
}

platform::Result<void> record_fired_claims(sqlite::Database& db, const std::vector<std::string>& claims,
                                           std::int64_t now) {
  if (claims.empty()) return {};
  // The primary key makes a repeated claim an error, also within one list, and that error goes
  // back to the caller.
  TRY(db.exec("CREATE TABLE IF NOT EXISTS fired_alarms (claim TEXT PRIMARY KEY, fired_at INTEGER NOT NULL)"));
  for (const std::string& claim : claims) {
    // A claim is recorded once; recording it again means its pulse is in
    // already, which the caller has ruled out under the pulse file's lock.
    TRY(db.execute("INSERT INTO fired_alarms (claim, fired_at) VALUES (?1, ?2)", claim, now));
  }
  return {};
}

platform::Result<std::set<std::string>> recorded_claims(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& claims) {
  const std::filesystem::path file = spool_file_of(dir);
  if (claims.empty() || !metadata_readable(file)) return std::set<std::string>{};
  std::set<std::string> recorded;
  TRY(with_spool_database(dir, [&](sqlite::Database& db) -> platform::Result<void> {
    // The callback can return only success or an error, so the set leaves through the captured
    // variable.
    TRY_VALUE(found, look_up(db, claims));
    recorded = std::move(found);
    return {};
  }));
  return recorded;
}

platform::Result<std::set<std::string>> recorded_claims_unchanged(const std::filesystem::path& dir,
                                                                  const std::vector<std::string>& claims) {
  std::set<std::string> recorded;
  if (claims.empty()) return recorded;
  TRY(read_unchanged(spool_file_of(dir), [&](sqlite::Database& db) -> platform::Result<void> {
    TRY_VALUE(found, look_up(db, claims));
    recorded = std::move(found);
    return {};
  }));
  return recorded;
}

std::vector<Alarm> unfired_alarms_unchanged(std::vector<Alarm> alarms, const std::filesystem::path& dir) {
  std::vector<std::string> claims;
  for (const Alarm& alarm : alarms) {
    if (!alarm.claim.empty()) claims.push_back(alarm.claim);
  }
  if (claims.empty()) return alarms;
  const auto fired = recorded_claims_unchanged(dir, claims);
  if (!fired) return alarms;
  // An alarm without a claim cannot have a record and stays: of claims "", "x" and "y" with "x"
  // recorded, the first and third alarms remain, in order.
  std::erase_if(alarms, [&](const Alarm& alarm) { return !alarm.claim.empty() && fired->contains(alarm.claim); });
  return alarms;
}

}  // namespace tandrel
