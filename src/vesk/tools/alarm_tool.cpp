/*
 * Stores one alarm for the caller's own id from a time text and a message, refusing in turn when
 * there is no id, the time does not parse or the store fails.
 */
#include <fmt/format.h>

#include <string>

#include "common/base/clock.h"
#include "common/layout/home.h"
#include "vesk/alarms/due_time.h"
#include "vesk/alarms/new_alarm.h"
#include "vesk/tools/tools.h"

namespace tandrel {

mcp::ToolResult alarm_tool(const JsonValue& arguments, const Caller& caller) {
  const std::optional<std::string> id = own_id(caller);
  if (!id) return tool_refusal("alarm", "this server has no listener id to set an alarm for (no --id, and no "
                                        "listener claimed by its session)");
  // One reading of the clock serves both the parsing of the due time and the wording of the
  // receipt, so the two agree.
  const std::int64_t now = now_secs();
  const auto due = parse_due_epoch(arguments.at("when").get<std::string>(), now);
  if (!due) return tool_refusal("alarm", due.error());
  const auto stored =
      add_alarm(Home{home_dir()}, *id, *due, arguments.at("message").get<std::string>(), UnreadablePulseFile::refuse);
  if (!stored) return tool_refusal("alarm", "alarm not added: " + stored.error());
  return {stored_alarm_text(*id, *due, now, *stored), false, nullptr};
}

}  // namespace tandrel
