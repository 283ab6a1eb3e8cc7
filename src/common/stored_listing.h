// Read-only listings of the spool and the registry for the commands that show
// what is waiting: they go through read_unchanged, so they never create,
// migrate, purge or mark anything. A missing database lists as empty.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/spool.h"

namespace tandrel {

// Every undelivered row of dir's spool that is live at now, deferred ones
// included, in queue order: what list_undelivered shows, without its purge
// (expired rows are left out instead of deleted). A table made before the
// delivered and deferred columns existed counts every row as undelivered.
std::expected<std::vector<SpoolRow>, std::string> list_undelivered_unchanged(const std::filesystem::path& dir,
                                                                             std::int64_t now);

struct AgentRow {
  std::string id;
  std::string address;
  std::int64_t pid = 0;
  std::string started;
  bool operator==(const AgentRow&) const = default;
};

// Every row of the registry in the veskery directory, ordered by id. Rows
// whose columns do not hold the expected types are skipped.
std::expected<std::vector<AgentRow>, std::string> list_agents_unchanged(const std::filesystem::path& veskery_dir);

}  // namespace tandrel
