// Read-only looks at a recipient's spool for a sender that waits for its
// message to be shown: which rows hold the message and whether the listener
// has marked them delivered. The listener marks a row only after it has
// written the row's event record, so a mark means "shown".
//
// Everything goes through read_unchanged: nothing is created, migrated,
// purged or marked, and a missing spool reads as an empty one.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/store/spool.h"
#include "platform/error.h"

namespace tandrel {

// The highest row id in dir's spool, 0 when it has no rows (or no spool).
// Every row queued later has a higher id: ids are never reused.
platform::Result<std::int64_t> last_spool_row_id(const std::filesystem::path& dir);

// The rows above after_id whose sender and body are exactly these, in id
// order, with their marks.
platform::Result<std::vector<SpoolRowMark>> spool_rows_holding(const std::filesystem::path& dir, std::int64_t after_id,
                                                               std::string_view from_id, std::string_view body);

// The marks of those of the given rows that are still in the spool, in the
// order given; a row that is gone is left out.
platform::Result<std::vector<SpoolRowMark>> spool_row_marks(const std::filesystem::path& dir,
                                                            const std::vector<std::int64_t>& ids);

// The sender of the message with this id in dir's spool, when a row holds
// it (what a listener queued, or showed from its queue).
platform::Result<std::optional<std::string>> spool_sender_of(const std::filesystem::path& dir,
                                                             std::string_view msg_id);

}  // namespace tandrel
