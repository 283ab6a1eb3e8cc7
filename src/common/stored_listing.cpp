/*
 * Lists waiting messages and registered agents by running queries inside read_unchanged and
 * gathering the rows in a vector owned by the calling function. Each callback first empties that
 * vector and then checks that its table exists, so a repeated attempt starts afresh and a database
 * without the table lists as empty. For messages, has_column chooses the query that fits the
 * table's layout, and collect turns its result into rows.
 */
#include "common/stored_listing.h"

#include "common/registry.h"
#include "common/unchanging_read.h"

namespace tandrel {
namespace {

std::expected<bool, std::string> has_column(sqlite::Database& db, std::string_view column) {
  auto statement = db.prepare("SELECT 1 FROM pragma_table_info('messages') WHERE name = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, column); !bound) return std::unexpected(bound.error());
  return statement->step();
}

// Collects the rows of a statement selecting id, from_id, body, created_at.
std::expected<void, std::string> collect(sqlite::Statement& statement, std::vector<SpoolRow>& rows) {
  for (;;) {
    const auto has_row = statement.step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return {};
    // A row whose text is not UTF-8 cannot be shown, and stays queued: it is
    // listed all the same, with what cannot be read as U+FFFD.
    auto id = statement.column_integer(0);
    auto from_id = statement.column_text_lossy(1);
    auto body = statement.column_text_lossy(2);
    auto created_at = statement.column_integer(3);
    // The lossy reads still give nullopt for NULL or numeric values, and such a row is skipped, as
    // is one whose id or created_at is not stored as an integer.
    if (id && from_id && body && created_at) rows.push_back({*id, std::move(*from_id), std::move(*body), *created_at});
  }
}

}  // namespace

std::expected<std::vector<SpoolRow>, std::string> list_undelivered_unchanged(const std::filesystem::path& dir,
                                                                             std::int64_t now) {
  std::vector<SpoolRow> rows;
  const auto outcome = read_unchanged(dir / kSpoolFileName, [&](sqlite::Database& db) -> std::expected<void, std::string> {
    // A discarded attempt may already have collected rows, and without this they would appear
    // twice.
    rows.clear();
    const auto table = db.has_table("messages");
    if (!table) return std::unexpected(table.error());
    if (!*table) return {};  // an opened spool that never got its table
    const auto current = has_column(db, "delivered");
    if (!current) return std::unexpected(current.error());
    // Naming a missing column would make prepare fail, so the older layout gets a query without
    // the delivered test. Both keep a row through its last second: with created_at 1000 and
    // ttl_seconds 60 it is listed at now 1060 but not at 1061. A ttl_seconds of 0 or less never
    // expires.
    auto statement =
        *current ? db.prepare("SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
                              "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC")
                 : db.prepare("SELECT id, from_id, body, created_at FROM messages "
                              "WHERE (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id ASC");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind(1, now); !bound) return std::unexpected(bound.error());
    return collect(*statement, rows);
  });
  if (!outcome) return std::unexpected(outcome.error());
  return rows;
}

std::expected<std::vector<AgentRow>, std::string> list_agents_unchanged(const std::filesystem::path& veskery_dir) {
  std::vector<AgentRow> rows;
  const auto outcome =
      read_unchanged(veskery_dir / kRegistryFileName, [&](sqlite::Database& db) -> std::expected<void, std::string> {
        rows.clear();
        const auto table = db.has_table("agents");
        if (!table) return std::unexpected(table.error());
        if (!*table) return {};
        auto statement = db.prepare("SELECT id, address, pid, started FROM agents ORDER BY id ASC");
        if (!statement) return std::unexpected(statement.error());
        for (;;) {
          const auto has_row = statement->step();
          if (!has_row) return std::unexpected(has_row.error());
          if (!*has_row) return {};
          auto id = statement->column_text(0);
          auto address = statement->column_text(1);
          auto pid = statement->column_integer(2);
          auto started = statement->column_text(3);
          // The strict column_text is used here, so an agent row with text that is not valid UTF-8
          // is left out, unlike a message, which is listed with replacement characters.
          if (id && address && pid && started) {
            rows.push_back({std::move(*id), std::move(*address), *pid, std::move(*started)});
          }
        }
      });
  if (!outcome) return std::unexpected(outcome.error());
  return rows;
}

}  // namespace tandrel
