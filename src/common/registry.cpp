/*
 * Keeps a SQLite table of agents, one row per id with its address and the process that registered
 * it. Registering, removing and the single lookups open the database anew through open_registry,
 * which creates the table when needed. Listing goes through read_unchanged instead and creates no
 * table. The lookups turn a failure into nullopt, while the writing calls and the listing return
 * it as a Result.
 */
#include "common/registry.h"

#include <limits>

#include "common/sqlite_db.h"
#include "common/time_text.h"
#include "common/unchanging_read.h"
#include "platform/process.h"

namespace tandrel {
namespace {

platform::Result<sqlite::Database> open_registry(const std::filesystem::path& veskery_dir) {
  TRY_VALUE(db, sqlite::open_shared(registry_file_in(veskery_dir)));
  TRY(db.exec(
      "CREATE TABLE IF NOT EXISTS agents ("
      "id TEXT PRIMARY KEY, "
      "address TEXT NOT NULL, "
      "pid INTEGER NOT NULL, "
      "started TEXT NOT NULL)"));
  return std::move(db);
}

// The first row's first column of a one-parameter lookup, when the query and
// the read succeed.
template <typename Read>
auto lookup_first(sqlite::Sql query, std::string_view id, const std::filesystem::path& veskery_dir, Read read)
    -> decltype(read(std::declval<const sqlite::Statement&>())) {
  // The database and the statement end with this call, so read has to return values that do not
  // point into the row.
  auto db = open_registry(veskery_dir);
  if (!db) return std::nullopt;
  auto statement = db->prepare(query);
  if (!statement || !statement->bind(1, id)) return std::nullopt;
  const auto has_row = statement->step();
  if (!has_row || !*has_row) return std::nullopt;
  return read(*statement);
}

}  // namespace

platform::Result<void> register_agent(std::string_view id, std::string_view address,
                                                const std::filesystem::path& veskery_dir) {
  TRY_VALUE(db, open_registry(veskery_dir));
  const std::string started = local_timestamp();
  const std::int64_t pid = platform::current_pid();
  // REPLACE removes an existing row with the same id, so the latest registration wins, even over a
  // process that still runs.
  return db.execute("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)", id, address,
                     pid, started);
}

platform::Result<void> unregister_agent(std::string_view id, const std::filesystem::path& veskery_dir) {
  TRY_VALUE(db, open_registry(veskery_dir));
  return db.execute("DELETE FROM agents WHERE id = ?1", id);
}

platform::Result<void> unregister_agent_row(std::string_view id, std::string_view address, std::uint32_t pid,
                                                      const std::filesystem::path& veskery_dir) {
  TRY_VALUE(db, open_registry(veskery_dir));
  // All three values must match: if pid 40 registered the id and pid 52 has since replaced the
  // row, a removal for 40 deletes nothing.
  return db.execute("DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3", id, address, pid);
}

std::optional<std::string> lookup_agent_address(std::string_view id, const std::filesystem::path& veskery_dir) {
  return lookup_first("SELECT address FROM agents WHERE id = ?1", id, veskery_dir,
                      [](const sqlite::Statement& row) { return row.column_text(0); });
}

namespace {

std::optional<std::uint32_t> pid_in(const sqlite::Statement& row, int column) {
  const auto pid = row.column_integer(column);
  // Checked before the narrowing cast, which would wrap: 4294967336 would turn into 40, the id of
  // some other process.
  if (!pid || *pid < 0 || *pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace

std::optional<std::uint32_t> lookup_agent_pid(std::string_view id, const std::filesystem::path& veskery_dir) {
  return lookup_first("SELECT pid FROM agents WHERE id = ?1", id, veskery_dir,
                      [](const sqlite::Statement& row) { return pid_in(row, 0); });
}

std::optional<AgentAddress> lookup_agent(std::string_view id, const std::filesystem::path& veskery_dir) {
  return lookup_first("SELECT address, pid FROM agents WHERE id = ?1", id, veskery_dir,
                      [](const sqlite::Statement& row) -> std::optional<AgentAddress> {
                        auto address = row.column_text(0);
                        if (!address) return std::nullopt;
                        // A pid out of range leaves the address usable, with the pid empty.
                        return AgentAddress{std::move(*address), pid_in(row, 1)};
                      });
}

platform::Result<std::vector<AgentRow>> list_agents_unchanged(const std::filesystem::path& veskery_dir) {
  std::vector<AgentRow> rows;
  TRY(read_unchanged(registry_file_in(veskery_dir), [&](sqlite::Database& db) -> platform::Result<void> {
    // Starts from empty on each run, so a reader that is run again does not list rows twice.
    rows.clear();
    TRY_VALUE(table, db.has_table("agents"));
    if (!table) return {};
    TRY_VALUE(statement, db.prepare("SELECT id, address, pid, started FROM agents ORDER BY id ASC"));
    return statement.for_each_row([&](const sqlite::Statement& row) {
      auto id = row.column_text(0);
      auto address = row.column_text(1);
      auto pid = row.column_integer(2);
      auto started = row.column_text(3);
      // A row with an unreadable column is left out. The pid goes in without the range check of
      // pid_in.
      if (id && address && pid && started) rows.push_back({std::move(*id), std::move(*address), *pid, std::move(*started)});
    });
  }));
  return rows;
}

void prune_if_dead(std::string_view id, const std::filesystem::path& veskery_dir) {
  const auto row = lookup_agent(id, veskery_dir);
  // Without a usable pid nothing shows that the agent is gone, so the row stays.
  if (!row || !row->pid || platform::process_alive(*row->pid)) return;
  // Only the row looked at: a listener may have registered the id since.
  (void)unregister_agent_row(id, row->address, *row->pid, veskery_dir);
}

}  // namespace tandrel
