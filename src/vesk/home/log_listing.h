// What `vesk log` and the MCP tool `log` share: a since text read as an
// epoch second, the read of the history with a limit that tells whether it
// left earlier messages out, and the words of the listing.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/store/history.h"
#include "platform/error.h"

namespace tandrel {

// A time with its zone (2027-01-04T09:00:00Z), or how long ago (2h, 1d; a
// bare number is seconds, as for every duration); the error says why not.
std::expected<std::int64_t, std::string> since_epoch(const std::string& text, std::int64_t now);

struct LogListing {
  std::vector<HistoryMessage> messages;
  // The query's limit left earlier messages that match out.
  bool cut = false;
};

// The messages of the history that match, oldest first; with query.last,
// the newest that many.
platform::Result<LogListing> read_log(const std::filesystem::path& history, HistoryQuery query);

// The listing: the header, then one line a message (message_view.h).
std::string log_text(const std::vector<HistoryMessage>& messages);

// What a listing that a limit cut says after it.
std::string log_cut_note(std::size_t limit);

}  // namespace tandrel
