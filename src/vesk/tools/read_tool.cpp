#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/records/process_checks.h"
#include "common/store/history.h"
#include "common/store/spool.h"
#include "common/store/sqlite_error.h"
#include "platform/process.h"
#include "vesk/alarms/alarm_firing.h"
#include "vesk/output/event_record.h"
#include "vesk/tools/tools.h"

namespace tandrel {

// What waits for the caller's id is handed over as a listener would show it
// (one event record a message, never split), and marked shown only once the
// answer that holds it is out: a call whose answer never left hands nothing
// over, and its messages wait for the next one.
mcp::ToolResult read_tool(const JsonValue&, const Caller& caller) {
  if (!caller.id) return tool_refusal("read", "this server has no --id to read for");
  const std::string& id = *caller.id;
  const auto home = existing_home();
  if (!home) return {fmt::format("no messages waiting for {}", id), false, nullptr};
  const Perch perch = home->perch(id);
  if (const auto pid = check_duplicate_listener(perch.dir, platform::current_pid(), false, false)) {
    return tool_refusal("read", fmt::format("the listener of {} runs (pid {}) and shows its messages to its session "
                                            "as they come; read is for an id that no listener serves",
                                            id, *pid));
  }
  // Alarms that are due come as the listener would bring them: fired into
  // the spool first (claimed under the pulse file's lock, so never twice).
  startup_scan(id, home->pulse_file(id), perch.dir);
  const std::int64_t now = now_secs();
  auto pending = read_pending(perch.dir, now);
  if (!pending) return tool_refusal("read", "cannot read the spool of " + id + ": " + sqlite::error_text(pending.error()));
  std::string text;
  std::vector<std::int64_t> shown;
  std::vector<HistoryMessage> kept;
  for (PendingRow& row : pending->messages) {
    shown.push_back(row.id);
    Event event = shown_event(std::move(row));
    const std::string lines = event_lines_of(id, event, true);
    if (event.kind == EventKind::message && !event.msg_id.empty() && !lines.empty()) {
      HistoryMessage message;
      message.msg_id = std::move(event.msg_id);
      message.from_id = std::move(event.from_id);
      message.to_id = id;
      message.body = std::move(event.body);
      message.re = std::move(event.re);
      kept.push_back(std::move(message));
    }
    text += lines;
  }
  for (const UnreadableRow& row : pending->unreadable) {
    text += fmt::format("queued message #{} cannot be shown: {}\n", row.id, row.reason);
  }
  // Messages kept from the session (another sender's working-perch notice)
  // show nothing, and are marked all the same, as the listener marks them.
  if (text.empty()) text = fmt::format("no messages waiting for {}", id);
  if (shown.empty()) return {std::move(text), false, nullptr};
  auto mark = [dir = perch.dir, history = home->history(), shown = std::move(shown), kept = std::move(kept), now, id] {
    if (const auto marked = mark_delivered(dir, shown, now); !marked) {
      write_err(fmt::format("vesk mcp: the messages read for {} stay queued: {}\n", id,
                            sqlite::error_text(marked.error())));
      return;
    }
    // Read by the caller: shown, as a listener's session is shown them.
    (void)record_shown(history, kept, now);
  };
  return {std::move(text), false, std::move(mark)};
}

}  // namespace tandrel
