// What `vesk status` shows: every listener known under the home (perches
// below veskery, nested ones included, and registry rows), gathered without
// changing any file. Each listener's files are read on their own; one that
// cannot be read is reported with its errors, never left out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/store/spool_row.h"
#include "vesk/bridge/machines.h"

namespace tandrel {


struct PendingAlarm {
  std::int64_t epoch = 0;
  std::string message;
};

// Whether a listener runs: its recorded pid names a running process
// (running), a listener has run there and ended (stopped: a record, a pid or
// a registry row is left), or nothing says one ever ran (never started: only
// alarms or queued messages wait for the id).
enum class ListenerRun { running, stopped, never_started };

// "running", "stopped", "never started".
std::string_view listener_run_text(ListenerRun run);

struct ListenerStatus {
  std::string id;
  std::filesystem::path perch;
  std::optional<std::string> parent;  // the perch this one is nested in
  bool alive = false;                 // the recorded pid names a running process
  ListenerRun run = ListenerRun::never_started;
  std::optional<std::int64_t> pid;    // the record's number, else the registry's
  std::optional<std::string> pid_text;  // a text pid such as "BUSY"
  std::optional<std::string> mode;
  std::optional<std::string> version;  // of the vesk that last started a listener there
  std::optional<std::string> session_id;
  std::optional<std::string> state;
  std::optional<std::string> started;        // as the record holds it (local_timestamp)
  std::optional<std::int64_t> started_at;    // that text read back as epoch seconds
  std::optional<std::string> project;  // most recently seen project of the record
  std::optional<std::string> branch;
  std::optional<std::string> address;  // the registry's endpoint address
  bool idle = false;                   // .idle-ready present: messages are shown at once
  std::vector<SpoolRow> waiting;    // undelivered spool rows, oldest first
  std::vector<PendingAlarm> alarms;     // by due time, earliest first
  std::vector<std::string> errors;      // files that could not be read
};

// A listener of another machine, as this home's bridge last saw it.
struct RemoteListenerStatus {
  std::string id;
  std::string host;
  bool busy = false;
  std::optional<std::int64_t> since;  // epoch seconds of its start
  std::optional<std::string> version;  // of the vesk that started it, as its machine's bridge tells
};

struct StatusReport {
  std::optional<std::filesystem::path> home;  // nullopt: no home exists
  std::filesystem::path looked_in;            // the home, whether it exists or not
  std::int64_t now = 0;
  std::vector<ListenerStatus> listeners;  // parents before their nested perches
  std::vector<std::string> errors;        // the registry, when it cannot be read
  // Set by add_other_machines: this home's bridge, when one runs, and the
  // other machines' listeners it knows of, by machine, then id.
  std::optional<bridge::BridgeView> bridge;
  std::vector<RemoteListenerStatus> remote;
};

// Gathers every listener (every perch, registry row and pulse file), or only
// the one with the given id, as seen at now (epoch seconds). The error is why
// the veskery directory could not be listed.
std::expected<StatusReport, std::string> gather_status(const std::optional<std::string>& only_id, std::int64_t now);

// Leaves in the report only the listeners that run, and the perches such a
// listener is nested in; returns how many it left out.
std::size_t keep_running(StatusReport& report);

// Adds this home's bridge and the other machines' listeners to the report,
// when a bridge runs here.
void add_other_machines(StatusReport& report);

}  // namespace tandrel
