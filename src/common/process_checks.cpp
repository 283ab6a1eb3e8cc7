#include "common/process_checks.h"

#include <unordered_set>

#include "common/env_text.h"
#include "common/layout.h"
#include "common/listener_record.h"
#include "common/file_meta.h"
#include "common/utf8.h"

namespace tandrel {
namespace {

constexpr int kMaxAncestors = 10;

}  // namespace

ProcessSnapshot make_process_snapshot(const std::vector<platform::ProcessEntry>& table) {
  ProcessSnapshot snapshot;
  for (const platform::ProcessEntry& entry : table) {
    snapshot.insert_or_assign(entry.pid, ProcessSnapshotEntry{entry.parent_pid, to_valid_utf8(entry.image_name)});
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
  for (int step = 0; step < kMaxAncestors; ++step) {
    if (!visited.insert(current).second) break;
    const auto entry = snapshot.find(current);
    if (entry == snapshot.end()) break;
    const std::uint32_t parent = entry->second.parent_pid;
    if (parent == 0) break;
    if (!first_parent) first_parent = parent;
    const auto parent_entry = snapshot.find(parent);
    if (parent_entry != snapshot.end() && is_claude_image_name(parent_entry->second.image_name)) return parent;
    current = parent;
  }
  return first_parent;
}

std::optional<std::uint32_t> find_host_session_pid() {
  const platform::Result<std::vector<platform::ProcessEntry>> table = platform::process_table();
  if (!table) return std::nullopt;
  return host_session_pid_in(make_process_snapshot(*table), platform::current_pid());
}

std::optional<std::uint32_t> check_duplicate_listener(const std::filesystem::path& perch, std::uint32_t own_pid,
                                                      bool takeover, bool nested_psyche,
                                                      const ListenerPidReader& read_pid) {
  if (takeover) return std::nullopt;
  if (!metadata_readable(info_file_of(perch))) return std::nullopt;
  if (env_text("VESK_HANDOFF_CHILD")) return std::nullopt;
  if (nested_psyche) return std::nullopt;
  const std::optional<std::uint32_t> recorded = read_pid(perch);
  if (!recorded || *recorded == own_pid) return std::nullopt;
  if (!platform::process_alive(*recorded)) return std::nullopt;
  return recorded;
}

std::optional<std::uint32_t> check_duplicate_listener(const std::filesystem::path& perch, std::uint32_t own_pid,
                                                      bool takeover, bool nested_psyche) {
  return check_duplicate_listener(perch, own_pid, takeover, nested_psyche, read_listener_pid);
}

}  // namespace tandrel
