/*
 * Turns a since text into an epoch second, reads the history with one message more than asked so
 * that a cut listing can be told from an exact fit, and joins the header and lines of message_view
 * into the listing's text.
 */
#include "vesk/home/log_listing.h"

#include <fmt/format.h>

#include "vesk/alarms/due_time.h"
#include "vesk/alarms/duration.h"
#include "vesk/home/message_view.h"

namespace tandrel {

std::expected<std::int64_t, std::string> since_epoch(const std::string& text, std::int64_t now) {
  // A capital T marks a written time; other text is a duration counted back from now, so 2h at now
  // = 10000 gives 10000 - 7200 = 2800.
  if (text.find('T') != std::string::npos) return parse_due_epoch(text, now);
  const auto span = parse_duration(text);
  if (!span) return std::unexpected(span.error().message);
  return now - std::chrono::duration_cast<std::chrono::seconds>(*span).count();
}

platform::Result<LogListing> read_log(const std::filesystem::path& history, HistoryQuery query) {
  const std::optional<std::size_t> limit = query.last;
  // One more than asked tells whether there were more.
  if (limit) query.last = *limit + 1;
  auto read = read_history(history, query);
  if (!read) return std::unexpected(std::move(read.error()));
  LogListing listing{std::move(*read), false};
  if (limit && listing.messages.size() > *limit) {
    // The list runs oldest first, so the surplus goes from the front: with a limit of 5 and 6
    // read, the first is dropped.
    listing.messages.erase(listing.messages.begin(),
                           listing.messages.end() - static_cast<std::ptrdiff_t>(*limit));
    listing.cut = true;
  }
  return listing;
}

std::string log_text(const std::vector<HistoryMessage>& messages) {
  std::string text(kLogHeader);
  for (const HistoryMessage& message : messages) text += log_line(message);
  return text;
}

std::string log_cut_note(std::size_t limit) {
  return fmt::format("only the last {} of the messages that match are listed; earlier ones match too\n", limit);
}

}  // namespace tandrel
