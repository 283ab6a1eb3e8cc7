/*
 * Works out from process data whether a recorded pid still belongs to the process that wrote the
 * record, and which ancestor hosts the session. For the first, check_duplicate_listener goes
 * through record_owner_alive and recorded_process_alive, which gather the file time and process
 * facts, to is_recorded_process, which judges them without asking the system. For the second,
 * find_host_session_pid turns the process lineage into a snapshot that host_session_pid_in walks.
 * Both compare start times, since a pid can be reused.
 */
#include "common/records/process_checks.h"

#include <unordered_set>

#include "common/base/env_text.h"
#include "common/base/file_meta.h"
#include "common/base/utf8.h"
#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "platform/path_text.h"

namespace tandrel {
namespace {

// Counts steps to a parent; the walk also needs the starting process's own row, so
// find_host_session_pid asks for one row more.
constexpr int kMaxAncestors = 10;

}  // namespace

ProcessSnapshot make_process_snapshot(const std::vector<platform::ProcessEntry>& table) {
  ProcessSnapshot snapshot;
  for (const platform::ProcessEntry& entry : table) {
    snapshot.insert_or_assign(entry.pid,
                              ProcessSnapshotEntry{entry.parent_pid, to_valid_utf8(entry.image_name), entry.started});
  }
  return snapshot;
}

bool is_claude_image_name(std::string_view image_name) {
  // Full Unicode lower-casing maps characters one by one, and no non-ASCII
  // character lower-cases to text that begins with one of the ASCII letters
  // c, l, a, u, d, e (the Kelvin sign gives "k", the dotted capital I gives
  // "i" plus a combining dot). So the lower-cased name begins with "claude"
  // exactly when its first six bytes are those letters in either case.
  constexpr std::string_view kPrefix = "claude";
  // Keeps the indexing below within a name shorter than the prefix.
  if (image_name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = image_name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

std::optional<std::uint32_t> host_session_pid_in(const ProcessSnapshot& snapshot, std::uint32_t own_pid) {
  std::optional<std::uint32_t> first_parent;
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = own_pid;
  // With 500 -> 400 (bash) -> 300 (claude.exe), own_pid 500 gives 300; were 300 not a claude image
  // and the chain ended there, the result would be 400.
  for (int step = 0; step < kMaxAncestors; ++step) {
    // Reused ids can link rows into a circle; an id met twice ends the walk.
    if (!visited.insert(current).second) break;
    const auto entry = snapshot.find(current);
    if (entry == snapshot.end()) break;
    const std::uint32_t parent = entry->second.parent_pid;
    if (parent == 0) break;
    // May be absent: the parent id can still become first_parent, and the next step's lookup then
    // ends the walk.
    const auto parent_entry = snapshot.find(parent);
    // The parent has ended, and its id now names a process of later birth.
    if (parent_entry != snapshot.end() && parent_entry->second.started && entry->second.started &&
        *parent_entry->second.started > *entry->second.started) {
      break;
    }
    // Set only after the start-time check, so a reused id cannot become the fallback answer.
    if (!first_parent) first_parent = parent;
    if (parent_entry != snapshot.end() && is_claude_image_name(parent_entry->second.image_name)) return parent;
    current = parent;
  }
  return first_parent;
}

bool is_vesk_image_name(std::string_view image_name, std::string_view own_image) {
  const auto lower = [](std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
  };
  const std::string name = lower(image_name);
  // Without the empty test, an unknown own_image would match an empty image name.
  return name.starts_with("vesk") || (!own_image.empty() && name == lower(own_image));
}

bool is_recorded_process(const ProcessFacts& facts, std::optional<std::chrono::system_clock::time_point> written_at,
                         std::string_view own_image) {
  if (!facts.alive) return false;
  // For a record written at 12:00:00, a process started at 12:00:02 still passes and one started
  // at 12:00:03 does not.
  if (facts.started && written_at && *facts.started > *written_at + kStartTimeSlack) return false;
  return !facts.image_name || is_vesk_image_name(*facts.image_name, own_image);
}

bool recorded_process_alive(std::uint32_t pid, std::optional<std::chrono::system_clock::time_point> written_at) {
  std::optional<platform::RunningProcess> running = platform::running_process(pid);
  const ProcessFacts facts = running ? ProcessFacts{true, running->started, std::move(running->image_name)}
                                     : ProcessFacts{false, std::nullopt, std::nullopt};
  // Worked out once, on the first call; when the path is unknown it stays empty and only the
  // "vesk" prefix can match.
  static const std::string own_image = [] {
    const auto path = platform::current_executable_path();
    return path ? platform::path_to_utf8(path->filename()) : std::string();
  }();
  return is_recorded_process(facts, written_at, own_image);
}

bool record_owner_alive(const std::filesystem::path& record_file, std::uint32_t pid) {
  std::optional<std::chrono::system_clock::time_point> written_at;
  // If the time cannot be read, written_at stays empty and the start-time test is skipped. Any
  // later write to the file moves the limit forward with it.
  if (const auto modified = modification_time(record_file)) {
    written_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(*modified));
  }
  return recorded_process_alive(pid, written_at);
}

std::optional<std::uint32_t> find_host_session_pid() {
  // Our own ancestors are all the walk can reach: asked for alone, not by
  // reading every process of the machine.
  const platform::Result<std::vector<platform::ProcessEntry>> lineage =
      platform::process_lineage(platform::current_pid(), kMaxAncestors + 1);
  if (!lineage) return std::nullopt;
  return host_session_pid_in(make_process_snapshot(*lineage), platform::current_pid());
}

std::optional<std::uint32_t> check_duplicate_listener(const std::filesystem::path& perch, std::uint32_t own_pid,
                                                      bool takeover, bool nested_psyche,
                                                      const ListenerPidReader& read_pid) {
  if (takeover) return std::nullopt;
  if (!metadata_readable(info_file_of(perch))) return std::nullopt;
  if (env_text("VESK_HANDOFF_CHILD")) return std::nullopt;
  if (nested_psyche) return std::nullopt;
  const std::optional<std::uint32_t> recorded = read_pid(perch);
  // A record that already holds our own pid must not make us our own duplicate.
  if (!recorded || *recorded == own_pid) return std::nullopt;
  if (!record_owner_alive(info_file_of(perch), *recorded)) return std::nullopt;
  return recorded;
}

std::optional<std::uint32_t> check_duplicate_listener(const std::filesystem::path& perch, std::uint32_t own_pid,
                                                      bool takeover, bool nested_psyche) {
  return check_duplicate_listener(perch, own_pid, takeover, nested_psyche, read_listener_pid);
}

}  // namespace tandrel
