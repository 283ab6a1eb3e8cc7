/*
 * Reports on all listeners, on one, or on one message, depending on what the optional id turns out
 * to name. The id is first checked and looked up as a listener's; only when no listener matches is
 * it tried as a message's.
 */
#include <fmt/format.h>

#include <string>

#include "common/base/clock.h"
#include "common/base/message_id.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/layout/listener_id.h"
#include "common/store/history.h"
#include "vesk/home/message_view.h"
#include "vesk/home/status_report.h"
#include "vesk/home/status_view.h"
#include "vesk/tools/tools.h"

namespace tandrel {
namespace {

// Nullopt covers a text that is no message id, a missing home, a failed read and an unknown
// message alike, so the caller gives one answer for all of them.
std::optional<HistoryMessage> kept_message(const std::string& id) {
  if (!is_message_id(id)) return std::nullopt;
  const std::optional<Home> home = existing_home();
  if (!home) return std::nullopt;
  auto found = find_message(home->history(), id);
  // The outer test is for a failed read, the inner one for a read that found nothing.
  if (!found || !*found) return std::nullopt;
  return std::move(**found);
}

}  // namespace

mcp::ToolResult status_tool(const JsonValue& arguments, const Caller& caller) {
  std::optional<std::string> id;
  if (const auto given = arguments.find("id"); given != arguments.end()) {
    id = given->get<std::string>();
    if (const auto refusal = listener_id_refusal(*id, platform::native_file_name_rules())) {
      return tool_refusal("status", "not a listener id: \"" + *id + "\": " + *refusal);
    }
  }
  const auto report = gather_status(id, now_secs());
  if (!report) return tool_refusal("status", "cannot read the listeners: " + report.error());
  if (id && report->listeners.empty()) {
    // An id that names no listener may be a message's: how far it got.
    if (const auto message = kept_message(*id)) return {message_detail(*message), false, nullptr};
    return tool_refusal("status",
                        fmt::format("nothing is known of a listener {} in {}", *id, display_path(report->looked_in)));
  }
  // No terminal to fit: every column, nothing cut.
  constexpr std::size_t kWholeWidth = 1000;
  std::string text = id ? status_detail(*report) : status_table(*report, kWholeWidth);
  // Own id is looked up only for the full table; with neither a given id nor a claim the line is
  // left out.
  if (!id) {
    if (const auto own = own_id(caller)) text += fmt::format("this session is {}\n", *own);
  }
  return {std::move(text), false, nullptr};
}

}  // namespace tandrel
