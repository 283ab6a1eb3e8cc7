/*
 * Keeps the claims of fired alarms in a table of the spool database, so that an alarm still listed
 * elsewhere can be recognised as fired. record_fired_claims writes through a connection its caller
 * holds; the two lookups by directory reach the spool file themselves and share one query loop.
 * unfired_alarms_unchanged uses the second of them to filter a list of alarms.
 */
#include "vesk/alarm_claims.h"

#include <fmt/format.h>

#include <atomic>

#include "common/clock.h"
#include "common/file_meta.h"
#include "common/layout.h"
#include "common/unchanging_read.h"
#include "platform/process.h"

namespace tandrel {
namespace {

std::expected<std::set<std::string>, std::string> look_up(sqlite::Database& db, const std::vector<std::string>& claims) {
  std::set<std::string> recorded;
  const auto table = db.has_table("fired_alarms");
  if (!table) return std::unexpected(table.error());
  // The table is created when claims are first recorded, so a database without it holds none; that
  // is an empty answer, not an error.
  if (!*table) return recorded;
  for (const std::string& claim : claims) {
    auto statement = db.prepare("SELECT 1 FROM fired_alarms WHERE claim = ?1");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind(1, claim); !bound) return std::unexpected(bound.error());
    const auto found = statement->step();
    if (!found) return std::unexpected(found.error());
    if (*found) recorded.insert(claim);
  }
  return recorded;
}

}  // namespace

std::string new_alarm_claim() {
  static std::atomic<std::uint64_t> count{0};
  // The process id separates processes running at the same time, and the counter separates calls
  // within one process even when the clock reading repeats: process 4120 reading 0 twice gives
  // 4120-0-1, then 4120-0-2.
  return fmt::format("{}-{}-{}", platform::current_pid(), unix_nanos_or_zero(), ++count);
}

// Opens no transaction of its own: if an insert fails, whether the rows before it stay is decided
// by the transaction the caller has open, if there is one.
std::expected<void, std::string> record_fired_claims(sqlite::Database& db, const std::vector<std::string>& claims,
                                                     std::int64_t now) {
  if (claims.empty()) return {};
  if (auto created = db.exec("CREATE TABLE IF NOT EXISTS fired_alarms (claim TEXT PRIMARY KEY, fired_at INTEGER NOT NULL)");
      !created) {
    return created;
  }
  for (const std::string& claim : claims) {
    // A claim is recorded once; recording it again means its pulse is in
    // already, which the caller has ruled out under the pulse file's lock.
    if (auto inserted = db.execute("INSERT INTO fired_alarms (claim, fired_at) VALUES (?1, ?2)", claim, now); !inserted) {
      return inserted;
    }
  }
  return {};
}

std::expected<std::set<std::string>, std::string> recorded_claims(const std::filesystem::path& dir,
                                                                  const std::vector<std::string>& claims) {
  const std::filesystem::path file = spool_file_of(dir);
  // A spool file whose metadata cannot be read counts as holding no claims, and no database is
  // opened.
  if (claims.empty() || !metadata_readable(file)) return std::set<std::string>{};
  auto db = sqlite::open_shared(file);
  if (!db) return std::unexpected(db.error());
  return look_up(*db, claims);
}

std::expected<std::set<std::string>, std::string> recorded_claims_unchanged(const std::filesystem::path& dir,
                                                                            const std::vector<std::string>& claims) {
  std::set<std::string> recorded;
  if (claims.empty()) return recorded;
  const auto read = read_unchanged(spool_file_of(dir), [&](sqlite::Database& db) -> std::expected<void, std::string> {
    auto found = look_up(db, claims);
    if (!found) return std::unexpected(found.error());
    // The callback's own result carries only success or an error, so the set leaves through the
    // captured variable.
    recorded = std::move(*found);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return recorded;
}

std::vector<Alarm> unfired_alarms_unchanged(std::vector<Alarm> alarms, const std::filesystem::path& dir) {
  std::vector<std::string> claims;
  for (const Alarm& alarm : alarms) {
    if (!alarm.claim.empty()) claims.push_back(alarm.claim);
  }
  if (claims.empty()) return alarms;
  const auto fired = recorded_claims_unchanged(dir, claims);
  // When the claims cannot be read, the full list is returned: an alarm that has fired may then
  // still show, but no pending one is hidden.
  if (!fired) return alarms;
  std::erase_if(alarms, [&](const Alarm& alarm) { return !alarm.claim.empty() && fired->contains(alarm.claim); });
  return alarms;
}

}  // namespace tandrel
