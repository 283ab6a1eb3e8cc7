/*
 * Keeps the table of which agent id listens at which address under which process. Writes and
 * single-id lookups go through open_registry, which brings the schema up to date on a connection
 * that lives for that one call. Listing instead reads through read_unchanged and leaves the schema
 * as it finds it. Processes share nothing but the database file, so a row may change between two
 * calls; deletions based on an earlier look therefore repeat the values seen in their WHERE
 * clause. A file that cannot serve as a registry is recognised by registry_unusable and moved away
 * by set_registry_aside, given the identity taken earlier with registry_identity.
 */
#include "common/store/registry.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <thread>

#include "common/base/clock.h"
#include "common/base/time_text.h"
#include "common/base/utf8.h"
#include "common/records/process_checks.h"
#include "common/store/sqlite_db.h"
#include "common/store/sqlite_error.h"
#include "common/store/unchanging_read.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace tandrel {
namespace {

// Lookups come through here too, so even they may write the schema; list_agents_unchanged is the
// reader that does not.
platform::Result<sqlite::Database> open_registry(const std::filesystem::path& veskery_dir) {
  TRY_VALUE(db, sqlite::open_shared(registry_file_in(veskery_dir)));
  // The table is created without registered_ms, and the ALTER below adds it, so fresh and old
  // files reach the same shape by one path. With the ALTER's result dropped, a column that is
  // really missing shows up as an error in the first statement that names it.
  TRY(db.exec(
      "CREATE TABLE IF NOT EXISTS agents ("
      "id TEXT PRIMARY KEY, "
      "address TEXT NOT NULL, "
      "pid INTEGER NOT NULL, "
      "started TEXT NOT NULL)"));
  // When the row was written (Unix milliseconds), to tell the registering
  // process from a later one under its reused id. Rows of older versions
  // have none. Fails harmlessly once the column exists.
  (void)db.exec("ALTER TABLE agents ADD COLUMN registered_ms INTEGER");
  return std::move(db);
}

// The first row's first column of a one-parameter lookup, when the query and
// the read succeed.
template <typename Read>
auto lookup_first(sqlite::Sql query, std::string_view id, const std::filesystem::path& veskery_dir, Read read)
    -> decltype(read(std::declval<const sqlite::Statement&>())) {
  // Every failure folds into nullopt, so a caller cannot tell a missing row from a locked or
  // damaged database.
  auto db = open_registry(veskery_dir);
  if (!db) return std::nullopt;
  auto statement = db->prepare(query);
  if (!statement || !statement->bind(1, id)) return std::nullopt;
  const auto has_row = statement->step();
  if (!has_row || !*has_row) return std::nullopt;
  // The statement and its connection close on return, so read must hand back values that own their
  // data, not views into the row.
  return read(*statement);
}

// Wall-clock time, because a later process compares it with when another process started.
std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The id is the primary key, so REPLACE drops any row it has and the last registration wins. The
// pid written is the caller's own: a process can register only itself.
platform::Result<void> register_agent(std::string_view id, std::string_view address,
                                                const std::filesystem::path& veskery_dir) {
  TRY_VALUE(db, open_registry(veskery_dir));
  const std::string started = local_timestamp();
  const std::int64_t pid = platform::current_pid();
  return db.execute(
      "INSERT OR REPLACE INTO agents (id, address, pid, started, registered_ms) VALUES (?1, ?2, ?3, ?4, ?5)", id,
      address, pid, started, unix_ms_now());
}

// An ignored insert also counts as success, so the result does not tell whether the row is now
// this process's.
platform::Result<void> register_agent_if_absent(std::string_view id, std::string_view address,
                                                const std::filesystem::path& veskery_dir) {
  TRY_VALUE(db, open_registry(veskery_dir));
  const std::string started = local_timestamp();
  const std::int64_t pid = platform::current_pid();
  return db.execute(
      "INSERT OR IGNORE INTO agents (id, address, pid, started, registered_ms) VALUES (?1, ?2, ?3, ?4, ?5)", id,
      address, pid, started, unix_ms_now());
}

// Other errors, such as a busy database, give false: they may pass, and moving the file aside
// would drop the rows of working listeners.
bool registry_unusable(const platform::Error& error) {
  return error == sqlite::Errc::not_a_database || error == sqlite::Errc::corrupt ||
         error == platform::Errc::not_regular_file || error == std::errc::is_a_directory;
}

std::optional<platform::FileStamp> registry_identity(const std::filesystem::path& veskery_dir) {
  return platform::file_stamp(registry_file_in(veskery_dir));
}

// Only device and file number count, so a registry written to since the stamp was taken is still
// the same file.
bool same_file(const platform::FileStamp& a, const platform::FileStamp& b) {
  return a.device == b.device && a.file_number == b.file_number;
}

std::expected<std::filesystem::path, std::string> set_registry_aside(const std::filesystem::path& veskery_dir,
                                                                     const platform::FileStamp& seen) {
  const std::filesystem::path registry = registry_file_in(veskery_dir);
  const std::optional<platform::FileStamp> now = platform::file_stamp(registry);
  // A registry that is gone altogether is treated like one that was replaced: nothing is moved.
  if (!now || !same_file(*now, seen)) return std::unexpected(std::string("another listener replaced it first"));
  std::filesystem::path aside = registry;
  // Appended to the file name itself, not as a new path component; the time keeps the names of
  // successive set-aside files apart.
  aside += platform::path_from_utf8(fmt::format(".unreadable-{}", unix_nanos_or_zero()));
  // The log and index of the old file are no part of a fresh one: they go
  // first, so that nobody who opens the registry meanwhile (a sender, a
  // running listener that saw it go) pairs a fresh file with them.
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    // The suffix goes after the new name, giving .registry.unreadable-<n>-wal, which is where
    // SQLite looks for the log of the moved database.
    std::filesystem::path from = registry;
    from += side;
    std::filesystem::path to = aside;
    to += side;
    std::error_code ignored;
    if (std::filesystem::symlink_status(from, ignored).type() != std::filesystem::file_type::not_found) {
      std::filesystem::rename(from, to, ignored);
    }
  }
  // Windows refuses to rename a file that another process holds open (a
  // sender, or a running listener, for the moment of one operation): the
  // rename is tried again for a while before the refusal stands.
  std::error_code error;
  // The deadline is checked after each attempt, so at least one rename is made. Any error is
  // retried, not just a sharing refusal, so a lasting one holds the caller for about two seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::filesystem::rename(registry, aside, error);
    if (!error || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (error) {
    return std::unexpected(
        fmt::format("cannot move {} aside to {}: {}", path_text(registry), path_text(aside), error.message()));
  }
  return aside;
}

// Matches the id alone, so it also removes a row that another process wrote for it.
platform::Result<void> unregister_agent(std::string_view id, const std::filesystem::path& veskery_dir) {
  TRY_VALUE(db, open_registry(veskery_dir));
  return db.execute("DELETE FROM agents WHERE id = ?1", id);
}

platform::Result<void> unregister_agent_row(std::string_view id, std::string_view address, std::uint32_t pid,
                                                      const std::filesystem::path& veskery_dir) {
  TRY_VALUE(db, open_registry(veskery_dir));
  return db.execute("DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3", id, address, pid);
}

std::optional<std::string> lookup_agent_address(std::string_view id, const std::filesystem::path& veskery_dir) {
  return lookup_first("SELECT address FROM agents WHERE id = ?1", id, veskery_dir,
                      [](const sqlite::Statement& row) { return row.column_text(0); });
}

namespace {

// The range is checked before the cast, which would wrap: 4294967296 would become process 0, and
// -1 would become 4294967295.
std::optional<std::uint32_t> pid_in(const sqlite::Statement& row, int column) {
  const auto pid = row.column_integer(column);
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
                        // Without an address there is no agent to report, whereas an unusable pid
                        // only leaves the pid empty.
                        if (!address) return std::nullopt;
                        return AgentAddress{std::move(*address), pid_in(row, 1)};
                      });
}

platform::Result<std::vector<AgentRow>> list_agents_unchanged(const std::filesystem::path& veskery_dir) {
  std::vector<AgentRow> rows;
  TRY(read_unchanged(registry_file_in(veskery_dir), [&](sqlite::Database& db) -> platform::Result<void> {
    // Emptied at the start of each run, so that running the callback again cannot list rows twice.
    rows.clear();
    TRY_VALUE(table, db.has_table("agents"));
    if (!table) return {};
    // registered_ms is not asked for: this path does not add the column, and a registry that lacks
    // it must still list.
    TRY_VALUE(statement, db.prepare("SELECT id, address, pid, started FROM agents ORDER BY id ASC"));
    return statement.for_each_row([&](const sqlite::Statement& row) {
      auto id = row.column_text(0);
      auto address = row.column_text(1);
      auto pid = row.column_integer(2);
      auto started = row.column_text(3);
      if (id && address && pid && started) rows.push_back({std::move(*id), std::move(*address), *pid, std::move(*started)});
    });
  }));
  return rows;
}

// The pid is compared as the 64-bit number stored, so a row whose pid is out of range for
// unregister_agent_row can still be removed here.
platform::Result<void> remove_listed_agent(const AgentRow& row, const std::filesystem::path& veskery_dir) {
  TRY_VALUE(db, open_registry(veskery_dir));
  return db.execute("DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3 AND started = ?4", row.id,
                    row.address, row.pid, row.started);
}

void prune_if_dead(std::string_view id, const std::filesystem::path& veskery_dir) {
  struct Row {
    AgentAddress agent;
    std::optional<std::chrono::system_clock::time_point> registered_at;
  };
  // One SELECT reads all three values, so the pid and the time it is judged by belong to the same
  // registration.
  const auto row = lookup_first("SELECT address, pid, registered_ms FROM agents WHERE id = ?1", id, veskery_dir,
                                [](const sqlite::Statement& found) -> std::optional<Row> {
                                  auto address = found.column_text(0);
                                  if (!address) return std::nullopt;
                                  Row row{AgentAddress{std::move(*address), pid_in(found, 1)}, std::nullopt};
                                  // NULL, as in rows from before the column, leaves registered_at
                                  // empty, and the liveness check gets the pid without a time.
                                  if (const auto ms = found.column_integer(2)) {
                                    row.registered_at = std::chrono::system_clock::time_point(
                                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                            std::chrono::milliseconds(*ms)));
                                  }
                                  return row;
                                });
  // A live process under the id is not enough: ids are reused.
  if (!row || !row->agent.pid || recorded_process_alive(*row->agent.pid, row->registered_at)) return;
  const auto& agent = row->agent;
  // Only the row looked at: a listener may have registered the id since.
  (void)unregister_agent_row(id, agent.address, *agent.pid, veskery_dir);
}

}  // namespace tandrel
