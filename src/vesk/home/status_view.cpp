/*
 * Turns a gathered StatusReport into text: a table cut to a screen width, a detailed view, or a
 * JSON document. Table and detail share small cell helpers that write "-" for a missing value, and
 * they flatten texts to one line before adding the newline; JSON leaves texts unflattened and
 * writes null instead. The table builds plain cells first, then measures and narrows its columns,
 * and colours a cell only once it has been cut, so colour codes do not count as width. Nothing is
 * sorted here: the front of the waiting and alarm lists is taken as the oldest message and the
 * next alarm, which relies on the order the report promises.
 */
#include "vesk/home/status_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/base/one_line.h"
#include "common/base/time_text.h"
#include "common/layout/layout.h"
#include "vesk/output/colour_choice.h"

namespace tandrel {
namespace {

// A table cell holds one line: control characters become spaces.
std::string flat(std::string_view text) { return one_line(text, OneLine::cell); }

// Width in code points (UTF-8 continuation bytes do not count).
std::size_t text_width(std::string_view text) {
  // A continuation byte has the bits 10xxxxxx, so masking with 0xC0 gives 0x80: "é" is the bytes
  // C3 A9, of which only C3 counts, giving width 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// At most width code points, the last one an ellipsis when cut.
std::string fit(std::string_view text, std::size_t width) {
  if (text_width(text) <= width) return std::string(text);
  // Without this, width - 1 below would wrap to a huge number and the text would come back whole
  // with an ellipsis added.
  if (width == 0) return {};
  std::string cut;
  std::size_t kept = 0;
  for (const char c : text) {
    const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // Stops only at the first byte of a code point, so no character is split. With width 4,
    // "abcdef" keeps a, b and c, breaks at d as kept is then 3, and becomes "abc…", four code
    // points.
    if (starts && kept++ == width - 1) break;
    cut += c;
  }
  return cut + "…";
}

// "09:34" of an instant in local time.
std::string clock_time(std::int64_t epoch) { return local_rfc3339(epoch).substr(11, 5); }

std::string pid_cell(const ListenerStatus& listener) {
  // A text pid wins over a number when the listener has both.
  if (listener.pid_text) return *listener.pid_text;
  return listener.pid ? std::to_string(*listener.pid) : "-";
}

std::string waiting_cell(const ListenerStatus& listener, std::int64_t now) {
  if (listener.waiting.empty()) return "0";
  // The list is oldest first, so its front gives the age shown, as in "3, oldest 12s ago".
  return fmt::format("{}, oldest {}", listener.waiting.size(), relative_time(listener.waiting.front().created_at, now));
}

std::string alarms_cell(const ListenerStatus& listener, std::int64_t now) {
  if (listener.alarms.empty()) return "0";
  const PendingAlarm& next = listener.alarms.front();
  // The message comes last, so a cell that must be cut loses message text before the count and the
  // time.
  return fmt::format("{}, next {} {} {}", listener.alarms.size(), relative_time(next.epoch, now),
                     clock_time(next.epoch), next.message);
}

std::string project_cell(const ListenerStatus& listener) {
  if (!listener.project) return "-";
  // An empty branch counts as none, so no name ends in a bare "@". A branch without a project is
  // not shown at all.
  return listener.branch && !listener.branch->empty() ? *listener.project + "@" + *listener.branch : *listener.project;
}

struct Column {
  const char* title;
  std::size_t most;   // widest a cell may be
  std::size_t least;  // narrowest it may be squeezed to
};

// In order of importance: the last ones are dropped first on a narrow screen.
constexpr Column kColumns[] = {
    {"ID", 24, 12},      {"LISTENER", 13, 7}, {"PID", 10, 5},       {"SESSION", 7, 7},
    {"WAITING", 22, 10}, {"ALARMS", 48, 16}, {"PROJECT", 24, 10},  {"MODE", 10, 4},
    {"SESSION ID", 20, 10}, {"ENDPOINT", 21, 21}, {"VERSION", 12, 7},
};
// Both row builders must return exactly this many cells, since the table indexes every row up to
// this count.
constexpr std::size_t kColumnCount = std::size(kColumns);
constexpr std::size_t kGap = 2;
// Trailing columns are dropped down to this count and no further, so the column numbers 0 to 5
// used for squeezing and colouring stay on screen.
constexpr std::size_t kAlwaysShown = 6;         // ID to ALARMS
constexpr std::size_t kAlarmsUsefulWidth = 32;  // the count, when and a few words

// The cells stand in the order of kColumns. The column numbers in cell_colour and in the squeeze
// steps of status_table depend on that order too, so a moved or inserted column means changing all
// of them.
std::vector<std::string> row_cells(const ListenerStatus& listener, std::int64_t now) {
  return {
      (listener.parent ? "  " : "") + listener.id,
      std::string(listener_run_text(listener.run)),
      pid_cell(listener),
      listener.alive ? (listener.idle ? "idle" : "busy") : "-",
      waiting_cell(listener, now),
      alarms_cell(listener, now),
      project_cell(listener),
      listener.mode.value_or("-"),
      listener.session_id.value_or("-"),
      listener.address.value_or("-"),
      listener.version.value_or("-"),
  };
}

// What a row's colours follow, for a listener of this machine or another.
struct RowState {
  ListenerRun run = ListenerRun::never_started;
  bool alive = false;
  bool idle = false;
};

// The LISTENER and SESSION cells in colour when the command's output is:
// green for what runs and is idle, yellow for stopped and busy, dim for
// never started.
std::string cell_colour(const RowState& row, std::size_t column, const std::string& cell) {
  constexpr std::size_t kListenerColumn = 1, kSessionColumn = 3;
  if (column == kListenerColumn) {
    switch (row.run) {
      case ListenerRun::running: return coloured("32", cell);
      case ListenerRun::stopped: return coloured("33", cell);
      case ListenerRun::never_started: return coloured("2", cell);
    }
  }
  // The "-" of a listener that does not run stays uncoloured, even when an idle marker was left
  // behind.
  if (column == kSessionColumn && row.alive) return coloured(row.idle ? "32" : "33", cell);
  return cell;
}

// A listener of another machine: its address, running (the machine's bridge
// lists live listeners only), its session and version; nothing else is known
// here.
std::vector<std::string> remote_row_cells(const RemoteListenerStatus& listener) {
  return {listener.id + "@" + listener.host, "running", "-", listener.busy ? "busy" : "idle", "-", "-", "-", "-",
          "-", "-", listener.version.value_or("-")};
}

// The line under the table about this home's bridge, when one runs.
std::string bridge_line(const StatusReport& report) {
  // An empty result lets the table append this line without asking whether a bridge runs.
  if (!report.bridge) return {};
  const bridge::BridgeView& view = *report.bridge;
  std::string line = fmt::format("bridge of {}: {}", view.host,
                                 view.connected ? "connected to " + view.server : std::string("not connected"));
  if (view.waiting > 0) {
    // The verb agrees with the count: "1 message waits", but "2 messages wait".
    line += fmt::format("; {} message{} wait{} in the outbox", view.waiting, view.waiting == 1 ? "" : "s",
                        view.waiting == 1 ? "s" : "");
  }
  // The newline is added after flattening, which would otherwise turn it into a space.
  return flat(line) + "\n";
}

std::string optional_text(const std::optional<std::string>& text) { return text ? *text : "-"; }

std::string no_listeners(const StatusReport& report) {
  return fmt::format("no listeners in {}{}\n", display_path(report.looked_in),
                     report.home ? "" : " (it does not exist)");
}

// What the detail view says of whether the listener runs.
std::string run_detail(const ListenerStatus& listener) {
  const std::string_view run = listener_run_text(listener.run);
  // Nothing ran there, so there is no pid worth naming.
  if (listener.run == ListenerRun::never_started) return std::string(run);
  // A record's text pid ("BUSY") is written when the listener gave its work
  // back to the session or let go of its endpoint: no listener waits there.
  if (listener.pid_text && !listener.alive) return fmt::format("{} (it let go of the perch: pid {})", run, *listener.pid_text);
  // Shows "(pid -)" when only a registry row or a record without a pid is left.
  return fmt::format("{} (pid {})", run, pid_cell(listener));
}

std::string started_detail(const ListenerStatus& listener) {
  // The record's own text is the fallback for a start time that could not be read back as epoch
  // seconds; with neither, "-" is shown.
  if (listener.started_at) return local_time_text(*listener.started_at);
  return optional_text(listener.started);
}

}  // namespace

std::string status_table(const StatusReport& report, std::size_t width) {
  // Listeners of other machines alone are enough for a table, unlike in the detail view, which
  // shows local ones only. The bridge line is kept even when there is nothing to list.
  if (!report.home || (report.listeners.empty() && report.remote.empty())) {
    return no_listeners(report) + bridge_line(report);
  }

  // The local listeners' rows, then the other machines': each row with
  // what its colours follow.
  std::vector<std::vector<std::string>> rows;
  // Runs parallel to rows: states[i] holds the colours' basis for rows[i], so both must be pushed
  // together.
  std::vector<RowState> states;
  for (const ListenerStatus& listener : report.listeners) {
    auto cells = row_cells(listener, report.now);
    // Flattened before anything is measured, so the widths are those of the text printed and a
    // line break in a value cannot split a row.
    for (auto& cell : cells) cell = flat(cell);
    rows.push_back(std::move(cells));
    states.push_back(RowState{listener.run, listener.alive, listener.idle});
  }
  for (const RemoteListenerStatus& listener : report.remote) {
    auto cells = remote_row_cells(listener);
    for (auto& cell : cells) cell = flat(cell);
    rows.push_back(std::move(cells));
    // Marked as running and alive so that cell_colour colours the session cell as it does for a
    // local listener.
    states.push_back(RowState{ListenerRun::running, true, !listener.busy});
  }
  std::vector<std::size_t> widths(kColumnCount);
  for (std::size_t column = 0; column < kColumnCount; ++column) {
    widths[column] = text_width(kColumns[column].title);
    for (const auto& row : rows) widths[column] = std::max(widths[column], text_width(row[column]));
    // The cap is never below the title's width, so a header is cut only if its column is squeezed
    // later.
    widths[column] = std::min(widths[column], std::max(kColumns[column].most, text_width(kColumns[column].title)));
  }
  const auto total = [&](std::size_t count) {
    std::size_t sum = 0;
    // Every column but the first brings its gap: widths 12, 13 and 5 make 12 + 15 + 7 = 34.
    for (std::size_t column = 0; column < count; ++column) sum += widths[column] + (column > 0 ? kGap : 0);
    return sum;
  };
  // On a narrow screen: first cut the long ids and names, then the alarm text
  // down to a useful part, then leave out the trailing columns (the detail view
  // has them all), and only then cut what is left to its least.
  std::size_t shown = kColumnCount;
  // Takes one code point at a time and stops as soon as the shown columns fit, so nothing is cut
  // more than needed. A column already at or under its least is left alone.
  const auto squeeze = [&](std::size_t column, std::size_t least) {
    while (total(shown) > width && widths[column] > least) --widths[column];
  };
  // SESSION ID, then PROJECT, then ID: the id is what a reader needs to name a listener, so it
  // gives way last.
  for (const std::size_t column : {8, 6, 0}) squeeze(column, kColumns[column].least);
  squeeze(5, kAlarmsUsefulWidth);
  while (shown > kAlwaysShown && total(shown) > width) --shown;
  // ALARMS before WAITING. If the row is still too wide after this, it is printed wider than the
  // screen.
  for (const std::size_t column : {5, 4}) squeeze(column, kColumns[column].least);

  std::string text;
  // Builds one line for the header or a row; cell_of gives the plain text, and colour_of wraps it
  // after it has been cut.
  const auto add_line = [&](const auto& cell_of, const auto& colour_of) {
    std::string line;
    std::size_t padding = 0;
    for (std::size_t column = 0; column < shown; ++column) {
      const std::string cell = fit(cell_of(column), widths[column]);
      // Padding is written only ahead of a cell that has text, so no line ends in spaces.
      if (!cell.empty()) line += std::string(padding, ' ') + colour_of(column, cell);
      // An empty cell passes its padding on to the next one. For "ab" in a column 5 wide, 5 - 2 +
      // 2 = 5 spaces precede the next cell. The subtraction cannot wrap, because fit never returns
      // more than the column's width.
      padding = (cell.empty() ? padding : 0) + widths[column] - text_width(cell) + kGap;
    }
    text += line + "\n";
  };
  add_line([](std::size_t column) { return std::string(kColumns[column].title); },
           [](std::size_t, const std::string& cell) { return cell; });
  for (std::size_t index = 0; index < rows.size(); ++index) {
    add_line([&](std::size_t column) { return rows[index][column]; },
             [&](std::size_t column, const std::string& cell) { return cell_colour(states[index], column, cell); });
  }

  // Errors stand below the table at full length, outside the column widths.
  for (const ListenerStatus& listener : report.listeners) {
    for (const std::string& error : listener.errors) text += flat(fmt::format("! {}: {}", listener.id, error)) + "\n";
  }
  for (const std::string& error : report.errors) text += flat("! " + error) + "\n";
  return text + bridge_line(report);
}

std::string status_detail(const StatusReport& report) {
  if (!report.home || report.listeners.empty()) return no_listeners(report);
  std::string text;
  for (const ListenerStatus& listener : report.listeners) {
    if (!text.empty()) text += "\n";
    const auto field = [&](std::string_view name, const std::string& value) {
      // Names are padded to 11, one more than the longest, "session id", so all values start at
      // the same place.
      text += fmt::format("{:<11} {}\n", name, flat(value));
    };
    field("id", listener.id);
    if (listener.parent) field("nested in", *listener.parent);
    field("perch", display_path(listener.perch));
    field("listener", run_detail(listener));
    field("state", optional_text(listener.state));
    field("mode", optional_text(listener.mode));
    field("version", optional_text(listener.version));
    field("started", started_detail(listener));
    // An idle marker says nothing once the listener has ended, so "-" is shown.
    field("session", listener.alive ? (listener.idle ? "idle" : "busy") : "-");
    field("session id", optional_text(listener.session_id));
    field("project", project_cell(listener));
    field("endpoint", optional_text(listener.address));
    if (listener.waiting.empty()) {
      field("waiting", "0");
    } else {
      field("waiting", waiting_cell(listener, report.now));
      // The newest messages are at the end: of 12 waiting, 12 - 5 = 7 is the first index shown.
      // With 3 waiting, min gives 3 and the start is 0, where subtracting 5 would wrap.
      const std::size_t first = listener.waiting.size() - std::min(listener.waiting.size(), kDetailSenders);
      for (std::size_t index = first; index < listener.waiting.size(); ++index) {
        const SpoolRow& message = listener.waiting[index];
        text += flat(fmt::format("  #{} from {}, {}", message.id,
                                 message.from_id.empty() ? "(no sender)" : message.from_id,
                                 relative_time(message.created_at, report.now))) +
                "\n";
      }
    }
    field("alarms", std::to_string(listener.alarms.size()));
    for (const PendingAlarm& alarm : listener.alarms) {
      text += flat(fmt::format("  {} {} {}", relative_time(alarm.epoch, report.now), local_rfc3339(alarm.epoch),
                               alarm.message)) +
              "\n";
    }
    for (const std::string& error : listener.errors) text += flat("! " + error) + "\n";
  }
  for (const std::string& error : report.errors) text += flat("! " + error) + "\n";
  return text;
}

// An empty path gives null for "home", while "home_exists" is told separately, so a reader can
// tell a home that is missing from one that could not be chosen.
void add_home_members(nlohmann::ordered_json& document, const std::filesystem::path& looked_in, bool exists) {
  using Json = nlohmann::ordered_json;
  document["home"] = looked_in.empty() ? Json(nullptr) : Json(display_path(looked_in));
  document["home_exists"] = exists;
}

// Keys are written in a fixed order, which ordered_json keeps, and a missing value becomes null
// rather than a missing key. Only the detail lists and the bridge's two members depend on the call
// or the report.
std::string status_json(const StatusReport& report, bool detail, const std::optional<std::string>& self,
                        std::size_t left_out) {
  using Json = nlohmann::ordered_json;
  const auto optional = [](const auto& value) -> Json { return value ? Json(*value) : Json(nullptr); };
  Json listeners = Json::array();
  for (const ListenerStatus& listener : report.listeners) {
    Json row;
    row["id"] = listener.id;
    row["parent"] = optional(listener.parent);
    row["perch"] = display_path(listener.perch);
    row["alive"] = listener.alive;
    std::string run(listener_run_text(listener.run));
    // Makes "never started" a single token, "never_started".
    std::replace(run.begin(), run.end(), ' ', '_');
    row["listener"] = run;
    row["pid"] = optional(listener.pid);
    row["pid_text"] = optional(listener.pid_text);
    row["state"] = optional(listener.state);
    row["mode"] = optional(listener.mode);
    row["version"] = optional(listener.version);
    row["session_id"] = optional(listener.session_id);
    // The number is null when the record's text could not be parsed; "started_text" still carries
    // that text.
    row["started"] = optional(listener.started_at);
    row["started_text"] = optional(listener.started);
    row["project"] = optional(listener.project);
    row["branch"] = optional(listener.branch);
    row["address"] = optional(listener.address);
    // Idle or busy describes a running listener's session; a stale marker of
    // a dead one means nothing.
    row["idle"] = listener.alive ? Json(listener.idle) : Json(nullptr);
    row["waiting"] = listener.waiting.size();
    row["oldest_waiting_at"] = listener.waiting.empty() ? Json(nullptr) : Json(listener.waiting.front().created_at);
    row["alarms"] = listener.alarms.size();
    row["next_alarm_at"] = listener.alarms.empty() ? Json(nullptr) : Json(listener.alarms.front().epoch);
    row["next_alarm_message"] = listener.alarms.empty() ? Json(nullptr) : Json(listener.alarms.front().message);
    // One string for all of a listener's files, joined with "; ", whereas the document's own
    // "errors" is an array.
    row["error"] = listener.errors.empty() ? Json(nullptr) : Json(fmt::format("{}", fmt::join(listener.errors, "; ")));
    if (detail) {
      Json senders = Json::array();
      // The same window as in status_detail: the last kDetailSenders rows, oldest of them first.
      const std::size_t first = listener.waiting.size() - std::min(listener.waiting.size(), kDetailSenders);
      for (std::size_t index = first; index < listener.waiting.size(); ++index) {
        const SpoolRow& message = listener.waiting[index];
        // Each inner pair begins with a string, which makes the library build an object here and
        // not an array of arrays.
        senders.push_back({{"id", message.id}, {"from_id", message.from_id}, {"created_at", message.created_at}});
      }
      row["waiting_messages"] = std::move(senders);
      Json alarms = Json::array();
      for (const PendingAlarm& alarm : listener.alarms) alarms.push_back({{"epoch", alarm.epoch}, {"message", alarm.message}});
      row["pending_alarms"] = std::move(alarms);
    }
    listeners.push_back(std::move(row));
  }
  Json document;
  add_home_members(document, report.looked_in, report.home.has_value());
  document["now"] = report.now;
  document["self"] = optional(self);
  document["listeners"] = std::move(listeners);
  // Comes from the caller, since the report no longer holds the listeners that were left out.
  document["not_running_left_out"] = left_out;
  document["errors"] = report.errors;
  // Only where a bridge runs: a home without one reads as it always did.
  if (report.bridge) {
    document["bridge"] = {{"host", report.bridge->host},
                          {"connected", report.bridge->connected},
                          {"server", report.bridge->server},
                          {"outbox_waiting", report.bridge->waiting}};
    Json remote = Json::array();
    for (const RemoteListenerStatus& listener : report.remote) {
      remote.push_back({{"id", listener.id},
                        {"machine", listener.host},
                        {"address", listener.id + "@" + listener.host},
                        {"idle", !listener.busy},
                        {"started", optional(listener.since)},
                        {"version", optional(listener.version)}});
    }
    document["remote"] = std::move(remote);
  }
  // Text stays UTF-8 instead of being escaped. Invalid bytes, which a record or message may hold,
  // are replaced; the default handler would throw and no document would be printed.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace tandrel
