/*
 * Joins the registry's rows with the files of each perch to tell which listeners run here. A row
 * counts only when its recorded pid passes the owner check against the perch's record; an
 * idle-ready file then means idle, its absence busy. Nothing is cached, so two calls may differ.
 */
#include "vesk/bridge/local_listeners.h"

#include "common/base/file_meta.h"
#include "common/base/time_text.h"
#include "common/layout/home.h"
#include "common/records/listener_record.h"
#include "common/records/perch_version.h"
#include "common/records/process_checks.h"
#include "common/store/registry.h"

namespace tandrel::bridge {
namespace {

bool row_runs(const Home& home, const AgentRow& row) {
  // A pid beyond 32 bits would change value in the cast below: 4294967297 would be checked as
  // process 1.
  if (row.pid <= 0 || row.pid > 0xffffffffLL) return false;
  return record_owner_alive(home.perch(row.id).record, static_cast<std::uint32_t>(row.pid));
}

}  // namespace

std::vector<PresentListener> local_listeners(const Home& home) {
  std::vector<PresentListener> listeners;
  const auto rows = list_agents_unchanged(home.veskery());
  if (!rows) return listeners;
  for (const AgentRow& row : *rows) {
    if (!row_runs(home, row)) continue;
    const Perch perch = home.perch(row.id);
    PresentListener listener;
    listener.id = row.id;
    listener.busy = !idle_ready_exists(perch);
    // Without a readable record the listener is still listed, with since at its default.
    if (const auto record = read_listener_record(perch.record)) listener.since = local_timestamp_epoch(record->started);
    listener.version = perch_version(perch.dir);
    listeners.push_back(std::move(listener));
  }
  return listeners;
}

bool known_here(const Home& home, const std::string& id) { return metadata_readable(home.perch(id).dir); }

LocalListenerState local_listener_state(const Home& home, const std::string& id) {
  const auto agent = lookup_agent(id, home.veskery());
  if (!agent || !agent->pid) return {};
  const Perch perch = home.perch(id);
  if (!record_owner_alive(perch.record, *agent->pid)) return {};
  return LocalListenerState{true, idle_ready_exists(perch)};
}

}  // namespace tandrel::bridge
