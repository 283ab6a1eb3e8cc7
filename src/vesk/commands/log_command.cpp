// `vesk log`: the messages the home's history keeps (history.h), one line
// each, or one message and its answers; only looks (read_unchanged).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/message_id.h"
#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/store/history.h"
#include "common/store/sqlite_error.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/commands.h"
#include "vesk/home/log_listing.h"
#include "vesk/home/message_view.h"
#include "vesk/listener/exit_status.h"

namespace tandrel {

// Arguments are checked in full before the history is opened, so a bad one ends as a usage fault
// whether or not there is a home. One listing then feeds both the JSON and the text form.
int log_command(const Arguments& arguments) {
  CommandParser parser("log", "List the messages the home keeps (sent, and shown to a session; kept 7 days unless "
                              "its settings.json says otherwise), oldest first, with their last state.");
  // Optional, so that an option left out stays distinct from one given with an empty value.
  std::optional<std::string> msg_id, since_text, grep, with;
  bool json = false;
  parser.app.add_option("id", msg_id, "this message and the messages that answer it");
  parser.app.add_option("--since", since_text,
                        "only messages since this long ago (2h, 1d) or this time (2027-01-04T09:00:00Z)");
  parser.app.add_option("--grep", grep, "only messages whose text holds this, as it is written (case counts)");
  parser.app.add_option("--with", with, "only messages from or to this listener")->check(kListenerIdCheck);
  std::optional<std::size_t> limit;
  parser.app.add_option("--limit", limit, "only the last this many of the messages that match (the newest)")
      ->check(kDecimalCountCheck);
  parser.app.add_flag("--json", json,
                      "JSON for tools: {home, now, messages: [{id, from_id, to_id, re, state, sent_at, receipt, "
                      "shown_at, answered_by, answered_at, body}], earlier_left_out}, times as epoch seconds");
  if (const auto status = parse_command(parser, arguments)) return *status;
  if (msg_id && !is_message_id(*msg_id)) {
    return usage_fault(parser, fmt::format("'{}' is no message id (seven letters and digits, as k3v9x2m)", *msg_id));
  }
  if (limit && *limit == 0) return usage_fault(parser, "--limit: must be 1 or more, not 0");
  // Read once, so that --since and the now of the JSON mean the same instant: with now at 1000000,
  // a --since of 2h reaches back to 992800.
  const std::int64_t now = now_secs();
  // The fields are filled by position, so their order must match HistoryQuery. The second, since,
  // stays unset until its text has been turned into a time.
  HistoryQuery query{msg_id, std::nullopt, grep, with, limit};
  if (since_text) {
    const auto since = since_epoch(*since_text, now);
    if (!since) return usage_fault(parser, "--since: " + since.error());
    query.since = *since;
  }
  // Every text holds the empty text, so an empty --grep is dropped and filters nothing.
  if (grep && grep->empty()) query.grep.reset();

  LogListing listing;
  const std::optional<Home> home = existing_home();
  // Without a home the listing stays empty and is reported like a search that matched nothing, not
  // as a failure.
  if (home) {
    auto read = read_log(home->history(), query);
    if (!read) {
      write_err(fmt::format("vesk: cannot read the history: {}\n", sqlite::error_text(read.error())));
      return kExitFailure;
    }
    listing = std::move(*read);
  }
  const std::vector<HistoryMessage>& messages = listing.messages;
  if (json) {
    nlohmann::ordered_json document;
    add_home_json(document);
    document["now"] = now;
    // Made an array explicitly: a default-constructed value would print as null, not [], when
    // there are no messages.
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    for (const HistoryMessage& message : messages) listed.push_back(message_json(message));
    document["messages"] = std::move(listed);
    document["earlier_left_out"] = listing.cut;
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw on them and lose the whole listing.
    write_out(document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  } else if (messages.empty()) {
    // Told on standard error, so a reader of standard output gets no line that looks like a
    // message.
    write_err(msg_id ? fmt::format("no message {} is kept in the history\n", *msg_id)
                     : std::string("no messages kept in the history match\n"));
  } else {
    write_out(log_text(messages));
    // Reading *limit relies on the listing being cut only when a limit was given.
    if (listing.cut) write_err(log_cut_note(*limit));
  }
  // Only a lookup by id can end as unknown, in JSON form too; a filter that matches nothing is
  // still a success.
  return msg_id && messages.empty() ? kExitUnknownMessage : kExitOk;
}

}  // namespace tandrel
