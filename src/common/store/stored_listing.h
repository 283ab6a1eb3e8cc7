// Read-only listings of the spool for the commands that show what is
// waiting: they go through read_unchanged, so they never create, migrate,
// purge or mark anything. A missing database lists as empty. (The registry's
// listing is list_agents_unchanged, in registry.h.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/store/spool_row.h"
#include "platform/error.h"

namespace tandrel {

// Every undelivered row of dir's spool that is live at now, deferred ones
// included, in queue order: what list_undelivered shows, without its purge
// (expired rows are left out instead of deleted). A table made before the
// delivered and deferred columns existed counts every row as undelivered.
platform::Result<std::vector<SpoolRow>> list_undelivered_unchanged(const std::filesystem::path& dir,
                                                                   std::int64_t now);

}  // namespace tandrel
