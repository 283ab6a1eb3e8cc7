/*
 * Answers one query on the message history: each optional argument fills one field of a
 * HistoryQuery, the history is read once, and the listing becomes text. The arguments are checked
 * before the read, so a bad one is refused without opening the history. An empty listing is an
 * error only when a message id was asked for.
 */
#include <fmt/format.h>

#include <string>

#include "common/base/clock.h"
#include "common/base/message_id.h"
#include "common/layout/home.h"
#include "common/layout/listener_id.h"
#include "common/store/sqlite_error.h"
#include "vesk/home/log_listing.h"
#include "vesk/tools/tools.h"

namespace tandrel {
namespace {

// A model reads every line it is given: the newest this many unless it asks
// for more.
constexpr std::int64_t kDefaultLimit = 50;

// An absent argument gives nullopt, while an empty string comes back as a given value.
std::optional<std::string> text_argument(const JsonValue& arguments, const char* name) {
  const auto given = arguments.find(name);
  if (given == arguments.end()) return std::nullopt;
  return given->get<std::string>();
}

}  // namespace

mcp::ToolResult log_tool(const JsonValue& arguments, const Caller&) {
  HistoryQuery query;
  query.thread_of = text_argument(arguments, "id");
  if (query.thread_of && !is_message_id(*query.thread_of)) {
    return tool_refusal("log", fmt::format("'{}' is no message id (seven letters and digits, as k3v9x2m)",
                                           *query.thread_of));
  }
  query.involving = text_argument(arguments, "with");
  if (query.involving) {
    if (const auto refusal = listener_id_refusal(*query.involving, platform::native_file_name_rules())) {
      return tool_refusal("log", "not a listener id: \"" + *query.involving + "\": " + *refusal);
    }
  }
  const std::int64_t now = now_secs();
  if (const auto since = text_argument(arguments, "since")) {
    const auto epoch = since_epoch(*since, now);
    if (!epoch) return tool_refusal("log", "since: " + epoch.error());
    query.since = *epoch;
  }
  query.grep = text_argument(arguments, "grep");
  // An empty text counts as no filter, the same as leaving the argument out.
  if (query.grep && query.grep->empty()) query.grep.reset();
  const std::int64_t limit = arguments.value("limit", kDefaultLimit);
  // This has to come before the cast below, where -1 would turn into a huge unsigned count.
  if (limit < 1) return tool_refusal("log", fmt::format("limit must be 1 or more, not {}", limit));
  query.last = static_cast<std::size_t>(limit);

  LogListing listing;
  // Without a home the listing stays empty, and the call ends in the answers for no match below.
  if (const auto home = existing_home()) {
    auto read = read_log(home->history(), query);
    if (!read) return tool_refusal("log", "cannot read the history: " + sqlite::error_text(read.error()));
    listing = std::move(*read);
  }
  if (listing.messages.empty()) {
    if (query.thread_of) {
      return tool_refusal("log", fmt::format("no message {} is kept in the history", *query.thread_of));
    }
    return {"no messages kept in the history match", false, nullptr};
  }
  std::string text = log_text(listing.messages);
  if (listing.cut) text += log_cut_note(*query.last);
  return {std::move(text), false, nullptr};
}

}  // namespace tandrel
