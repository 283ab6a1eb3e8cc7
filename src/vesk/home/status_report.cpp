/*
 * Builds a report on a home's listeners from the files they leave on disk. gather_status collects
 * ids from the perch directories, the registry and the pulse files, then reads each listener's
 * record, spool and alarms, on several threads when there are many. What cannot be read for one
 * listener becomes an error text in its own status, while a home or perch directory that cannot be
 * listed fails the whole report. keep_running and add_other_machines work on a report that is
 * already gathered: one drops listeners that do not run, the other adds those of other machines.
 */
#include "vesk/home/status_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <map>
#include <set>
#include <numeric>
#include <tuple>

#include "platform/path_text.h"

#include "common/base/clock.h"
#include "common/base/fatal.h"
#include "common/base/file_meta.h"
#include "common/base/json_text.h"
#include "common/base/time_text.h"
#include "common/base/utf8.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/layout/listener_id.h"
#include "common/records/listener_record.h"
#include "common/records/perch_version.h"
#include "common/records/process_checks.h"
#include "common/records/session_claims.h"
#include "common/store/registry.h"
#include "common/store/spool.h"
#include "common/store/sqlite_error.h"
#include "common/store/stored_listing.h"
#include "platform/file_name_rules.h"
#include "platform/files.h"
#include "platform/process.h"
#include "vesk/alarms/alarm_claims.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {
namespace {

// A listener to report on, before its files are read. The perch need not exist: ids known only
// from the registry or a pulse file get the path where it would be.
struct FoundPerch {
  std::string id;
  std::filesystem::path perch;
  std::optional<std::string> parent;
  std::optional<std::string> error;  // its nested perches could not be listed
};

// A directory is a listener's perch when a listener has prepared or recorded
// it; a top-level directory that only holds nested perches is not one.
bool is_perch(const std::filesystem::path& dir) {
  return metadata_readable(info_file_of(dir)) || metadata_readable(ready_file_of(dir)) ||
         metadata_readable(spool_file_of(dir)) || metadata_readable(inbox_dir_of(dir));
}

std::expected<std::vector<std::filesystem::path>, std::string> subdirectories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  // A failed step sets error and ends the loop, and the caller then gets the error instead of a
  // list cut short.
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::error_code kind_error;
    // An entry whose kind cannot be told is passed over; it does not fail the listing.
    if (entries->is_directory(kind_error)) found.push_back(entries->path());
  }
  if (error) return std::unexpected(error.message());
  // Directory order is up to the file system; sorting gives the same report order each time.
  std::sort(found.begin(), found.end());
  return found;
}

// Looks two levels deep: the directories of the veskery, and those in each one's nested directory.
// With a/nested/b, b is reported with parent a, and a itself only if it passes is_perch. A missing
// veskery gives an empty list, not an error.
std::expected<std::vector<FoundPerch>, std::string> find_perches(const std::filesystem::path& veskery) {
  std::vector<FoundPerch> perches;
  if (!metadata_readable(veskery)) return perches;
  const auto top = subdirectories(veskery);
  if (!top) return std::unexpected(top.error());
  for (const auto& dir : *top) {
    const std::string id = platform::path_to_utf8(dir.filename());
    const std::filesystem::path nested = nested_dir_of(dir);
    const auto inner = metadata_readable(nested) ? subdirectories(nested) : std::vector<std::filesystem::path>{};
    // A directory whose nested perches cannot be listed is kept even when it is no perch itself,
    // since its row is what carries the error.
    if (is_perch(dir) || !inner) {
      perches.push_back({id, dir, std::nullopt,
                         inner ? std::nullopt : std::optional<std::string>("nested cannot be listed: " + inner.error())});
    }
    if (!inner) continue;
    for (const auto& child : *inner) perches.push_back({platform::path_to_utf8(child.filename()), child, id, std::nullopt});
  }
  return perches;
}

// The record's host process (the assistant's client of a session listener).
std::optional<std::uint32_t> read_record(ListenerStatus& status) {
  const std::filesystem::path info = info_file_of(status.perch);
  if (!metadata_readable(info)) return std::nullopt;
  if (const auto record = read_listener_record(info)) {
    // The number stays unset when the record's pid is not one; the text is kept beside it, and
    // either keeps the registry's pid from being used in gather_status.
    if (const auto number = record->pid.as_number()) status.pid = *number;
    status.pid_text = record->pid.as_text();
    status.mode = record->mode;
    status.session_id = record->session_id;
    status.state = std::string(listener_state_text(record->state));
    status.started = record->started;
    status.started_at = local_timestamp_epoch(record->started);
    // The project shown is the entry seen last. An empty history gives end(), which leaves project
    // and branch unset.
    const auto latest = std::max_element(
        record->project_history.begin(), record->project_history.end(),
        [](const ProjectHistoryEntry& a, const ProjectHistoryEntry& b) { return a.last_seen < b.last_seen; });
    if (latest != record->project_history.end()) {
      status.project = latest->name;
      status.branch = latest->branch;
    }
    return record->parent_pid;
  }
  // A nested psyche listener records its pid alone.
  if (const auto pid = read_listener_pid(status.perch)) {
    status.pid = *pid;
    return std::nullopt;
  }
  status.errors.push_back("info.json cannot be read as a listener record");
  return std::nullopt;
}

void read_spool(ListenerStatus& status, std::int64_t now) {
  auto rows = list_undelivered_unchanged(status.perch, now);
  if (!rows) {
    // waiting stays empty here, so this error is what tells an unreadable spool from one with
    // nothing in it.
    status.errors.push_back("spool.db cannot be read: " + sqlite::error_text(rows.error()));
    return;
  }
  status.waiting = std::move(*rows);
}

// pulses_listing: the entries of the pulses directory, listed once for all.
void read_alarms(ListenerStatus& status, const std::filesystem::path& home,
                 const std::vector<std::filesystem::path>& pulses_listing) {
  const std::filesystem::path pulse_file = pulse_file_in(pulses_dir_in(home), status.id);
  for (const std::filesystem::path& aside : pulse_asides_among(pulse_file, pulses_listing)) {
    status.errors.push_back("unreadable alarm text was set aside in " + path_text(aside) + "; nothing reads it");
  }
  // No file, no alarms: nothing more to look at.
  if (!metadata_readable(pulse_file)) return;
  // Loading reads a broken file as no alarms; say so instead of showing none.
  const auto text = platform::read_file(pulse_file);
  if (!text || !parse_json(*text, {.array_only = true})) status.errors.push_back("the pulse file cannot be read as a list of alarms");
  std::vector<Alarm> loaded = unfired_alarms_unchanged(load_pulse_file(pulse_file).alarms, status.perch);
  // Positions are sorted in place of the alarms, so that the position can break ties: epochs 50,
  // 20, 50 give the order 1, 0, 2.
  std::vector<std::size_t> order(loaded.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Due time first; equal times keep the file's order. (std::stable_sort
  // would do, but clang with libstdc++ 12 flags its buffer as deprecated.)
  std::sort(order.begin(), order.end(), [&loaded](std::size_t a, std::size_t b) {
    return std::tie(loaded[a].epoch, a) < std::tie(loaded[b].epoch, b);
  });
  // Each position occurs once in order, so no message is moved from twice; loaded must not be read
  // after this.
  for (const std::size_t i : order) status.alarms.push_back({loaded[i].epoch, std::move(loaded[i].message)});
}

// The entries of the pulses directory, listed once for every listener.
std::vector<std::filesystem::directory_entry> pulses_listing(const std::filesystem::path& pulses) {
  // A directory that is missing or cannot be read gives an empty or shortened list without an
  // error.
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code error;
  std::filesystem::directory_iterator listing(pulses, error);
  for (; !error && listing != std::filesystem::directory_iterator(); listing.increment(error)) entries.push_back(*listing);
  return entries;
}

// The ids that have a pulse file ("<id>.json" in pulses), sorted.
std::vector<std::string> pulse_file_ids(const std::vector<std::filesystem::directory_entry>& entries) {
  std::vector<std::string> ids;
  for (const std::filesystem::directory_entry& entry : entries) {
    const std::string name = platform::path_to_utf8(entry.path().filename());
    // A file named by the suffix alone would give an empty id, so it is skipped; a.json gives a.
    if (!name.ends_with(kPulseFileSuffix) || name.size() == std::string_view(kPulseFileSuffix).size()) continue;
    std::error_code kind_error;
    if (entry.is_regular_file(kind_error)) ids.push_back(name.substr(0, name.size() - std::string_view(kPulseFileSuffix).size()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Each listener's files are read on their own, and mostly waited for: a
// home of many listeners is read on a few threads, each taking the next
// listener in turn. Below that many listeners a thread costs more than it
// spares.
constexpr std::size_t kMostReaders = 4;
constexpr std::size_t kListenersPerReader = 8;

// Calls gather once for each perch and returns the statuses in the order of perches, whichever
// thread read them. gather runs on several threads at once, so it may only read what it shares.
// The first exception caught is thrown again in the calling thread.
template <typename Gather>
std::vector<ListenerStatus> gather_each(const std::vector<const FoundPerch*>& perches, const Gather& gather) {
  // Sized up front so that each thread writes only the elements whose index it took, with no lock
  // and no reallocation.
  std::vector<ListenerStatus> statuses(perches.size());
  // Up to 7 listeners give 7 / 8 + 1 = 1 reader, 8 give 2, and 24 or more give 4, within the
  // processor's thread count. That count may be reported as 0, which is raised to 1.
  const std::size_t readers = std::min({kMostReaders, perches.size() / kListenersPerReader + 1,
                                        static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()))});
  std::atomic<std::size_t> next = 0;
  std::exception_ptr fault;
  std::mutex fault_mutex;
  const auto read_some = [&] {
    try {
      for (std::size_t i = next++; i < perches.size(); i = next++) statuses[i] = gather(*perches[i]);
    } catch (...) {
      // An exception that left a thread's function would end the program, so it is kept here and
      // thrown again after the joins.
      std::lock_guard lock(fault_mutex);
      if (!fault) fault = std::current_exception();
      // Moves the counter past the end so that the other threads stop after the listener they are
      // on.
      next = perches.size();
    }
  };
  std::vector<std::thread> helpers;
  // Counts from 1 because the calling thread is a reader too; with one reader no thread is
  // started.
  for (std::size_t i = 1; i < readers; ++i) helpers.emplace_back(read_some);
  read_some();
  // The helpers use this function's locals by reference, so they must end before it returns or
  // throws.
  for (std::thread& helper : helpers) helper.join();
  if (fault) std::rethrow_exception(fault);
  return statuses;
}

ListenerRun run_of(const ListenerStatus& status, bool registered) {
  if (status.alive) return ListenerRun::running;
  // Any trace of a start counts: a pid as number or text, a recorded state or a registry row. A
  // perch with only a spool or an inbox, or an id with only alarms, falls through to never
  // started.
  if (status.pid || status.pid_text || status.state || registered) return ListenerRun::stopped;
  return ListenerRun::never_started;
}

}  // namespace

// Leaves the running listeners and the parents they are nested under, and returns how many were
// dropped. With a stopped, b running inside a, and c stopped, a and b stay and the result is 1.
std::size_t keep_running(StatusReport& report) {
  std::set<std::string> wanted;
  // The wanted ids are collected in full before anything is erased, as a parent can come before
  // the running child that keeps it.
  for (const ListenerStatus& listener : report.listeners) {
    if (listener.run != ListenerRun::running) continue;
    wanted.insert(listener.id);
    if (listener.parent) wanted.insert(*listener.parent);
  }
  const std::size_t before = report.listeners.size();
  std::erase_if(report.listeners, [&](const ListenerStatus& listener) {
    // The same id can occur at the top and inside another perch. When only the top one runs, the
    // nested one goes unless its parent is wanted as well.
    return !wanted.contains(listener.id) || (listener.parent && !wanted.contains(*listener.parent));
  });
  // A stopped parent kept for a running child is not counted as left out.
  return before - report.listeners.size();
}

std::string_view listener_run_text(ListenerRun run) {
  switch (run) {
    case ListenerRun::running: return "running";
    case ListenerRun::stopped: return "stopped";
    case ListenerRun::never_started: break;
  }
  return "never started";
}

// With only_id, the perches are all still found first and then narrowed to that id, which can
// match more than one. The error is for a home that cannot be read; an unreadable registry is only
// noted in the report.
std::expected<StatusReport, std::string> gather_status(const std::optional<std::string>& only_id, std::int64_t now) {
  StatusReport report;
  report.now = now;
  const std::optional<Home> home = existing_home();
  if (home) report.home = home->dir;
  if (report.home) {
    report.looked_in = *report.home;
  } else if (const auto choice = choose_home(read_home_environment())) {
    report.looked_in = choice->path;
    // A home that is there but hidden from us (another user's, below a
    // directory we may not enter) is no missing home.
    std::error_code error;
    (void)std::filesystem::status(choice->path, error);
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
      return std::unexpected(fmt::format("{} cannot be read: {}", display_path(choice->path), error.message()));
    }
  }
  // No home is a normal result: an empty list of listeners, with looked_in telling where a home
  // was sought.
  if (!report.home) return report;
  const std::filesystem::path veskery = home->veskery();

  auto perches = find_perches(veskery);
  if (!perches) return std::unexpected(perches.error());

  std::map<std::string, AgentRow> agents;
  if (const auto rows = list_agents_unchanged(veskery)) {
    for (const AgentRow& row : *rows) agents.emplace(row.id, row);
  } else {
    report.errors.push_back("the registry cannot be read: " + sqlite::error_text(rows.error()));
  }
  // Registered agents without a perch of their own still get a row.
  for (const auto& [id, row] : agents) {
    const bool has_perch =
        std::any_of(perches->begin(), perches->end(), [&](const FoundPerch& found) { return found.id == id; });
    if (!has_perch) perches->push_back({id, home->perch(id).dir, std::nullopt, std::nullopt});
  }
  // So do ids that only have alarms waiting.
  const std::vector<std::filesystem::directory_entry> pulse_entries = pulses_listing(home->pulses());
  std::vector<std::filesystem::path> pulse_paths;
  for (const auto& entry : pulse_entries) pulse_paths.push_back(entry.path());
  for (const std::string& id : pulse_file_ids(pulse_entries)) {
    const bool known =
        std::any_of(perches->begin(), perches->end(), [&](const FoundPerch& found) { return found.id == id; });
    // An id taken from a file name is about to become a perch path, so names that the listener id
    // rules refuse are left out.
    if (!known && !listener_id_refusal(id, platform::native_file_name_rules())) {
      perches->push_back({id, home->perch(id).dir, std::nullopt, std::nullopt});
    }
  }

  const ClaimTable claims = current_claims();
  const auto process_alive = [](std::uint32_t pid) { return platform::process_alive(pid); };
  // These point into perches, so they are taken only after the last push_back, which could have
  // moved the elements.
  std::vector<const FoundPerch*> wanted;
  for (const FoundPerch& found : *perches) {
    if (!only_id || found.id == *only_id) wanted.push_back(&found);
  }
  // Runs on several threads at once: agents, claims, pulse_paths and report are captured by
  // reference and only read, and what it writes goes to its own status.
  const auto gather_one = [&](const FoundPerch& found) {
    ListenerStatus status;
    status.id = found.id;
    status.perch = found.perch;
    status.parent = found.parent;
    if (found.error) status.errors.push_back(*found.error);
    const std::optional<std::uint32_t> host_pid = read_record(status);
    if (const auto agent = agents.find(found.id); agent != agents.end()) {
      status.address = agent->second.address;
      // The record comes first; the registry's pid fills in only when the record gave none in
      // either form. This must come before the alive check, which uses it.
      if (!status.pid && !status.pid_text) status.pid = agent->second.pid;
    }
    // The range is checked before the cast to 32 bits, which would otherwise turn 4294967296 into
    // 0 and ask about another process.
    status.alive = status.pid && *status.pid >= 0 && *status.pid <= 0xFFFFFFFF &&
                   record_owner_alive(info_file_of(status.perch), static_cast<std::uint32_t>(*status.pid));
    status.run = run_of(status, agents.contains(found.id));
    // Claims are looked up by id alone, so they are applied to top-level listeners only; a nested
    // or stopped one keeps the session id of its record.
    if (status.alive && status.session_id && !found.parent) {
      const auto claim = claims.find(found.id);
      status.session_id = current_session_of(
          *status.session_id, host_pid,
          claim == claims.end() ? std::nullopt : std::optional<SessionClaim>(claim->second), process_alive);
    }
    status.idle = metadata_readable(idle_ready_marker_of(status.perch));
    status.version = perch_version(status.perch);
    read_spool(status, report.now);
    read_alarms(status, *report.home, pulse_paths);
    return status;
  };
  report.listeners = gather_each(wanted, gather_one);
  return report;
}

// Fills in bridge and remote; without a home or a bridge, remote is left as it was. Entries are
// appended, so a second call on the same report would list the machines twice.
void add_other_machines(StatusReport& report) {
  if (!report.home) return;
  const Home home{*report.home};
  report.bridge = bridge::this_bridge(home);
  if (!report.bridge) return;
  for (const bridge::Presence& machine : bridge::other_machines(home)) {
    for (const bridge::PresentListener& listener : machine.listeners) {
      report.remote.push_back(
          RemoteListenerStatus{listener.id, machine.host, listener.busy, listener.since, listener.version});
    }
  }
  // Ordered by host and then by id, so the listeners of one machine stand together.
  std::ranges::sort(report.remote, {}, [](const RemoteListenerStatus& listener) {
    return std::tie(listener.host, listener.id);
  });
}

}  // namespace tandrel
