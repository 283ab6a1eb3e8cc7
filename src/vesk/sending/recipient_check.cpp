/*
 * Decides whether an id is known, and lists the known ids, from what was left behind: perch
 * directories, pulse files, session claims and registry rows. The single check stops at the first
 * trace it finds, while the list gathers from all four sources before it sorts. A directory or
 * registry that cannot be read adds nothing to the list and raises no error.
 */
#include "vesk/sending/recipient_check.h"

#include <algorithm>

#include "common/base/file_meta.h"
#include "common/records/session_claims.h"
#include "common/store/registry.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace tandrel {
namespace {

bool holds_a_perch(const std::filesystem::path& dir) {
  return metadata_readable(info_file_of(dir)) || metadata_readable(ready_file_of(dir)) ||
         metadata_readable(spool_file_of(dir)) || metadata_readable(inbox_dir_of(dir));
}

void add_entries(const std::filesystem::path& dir, std::vector<std::string>& ids, bool perches_only,
                 std::string_view suffix = {}) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  // A missing directory sets error at once, and a failing step ends the loop; the ids found so far
  // are kept.
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::string name = platform::path_to_utf8(entries->path().filename());
    if (name.starts_with('.')) continue;
    if (!suffix.empty()) {
      // Skips a name that is nothing but the suffix, which would leave an empty id.
      if (!name.ends_with(suffix) || name.size() == suffix.size()) continue;
      name.resize(name.size() - suffix.size());
    }
    if (perches_only && !holds_a_perch(entries->path())) continue;
    ids.push_back(std::move(name));
  }
}

}  // namespace

bool recipient_known(const Home& home, const std::string& id) {
  if (holds_a_perch(home.perch(id).dir) || metadata_readable(home.pulse_file(id))) return true;
  if (current_claims().contains(id)) return true;
  return lookup_agent_address(id, home.veskery()).has_value();
}

platform::Result<void> make_recipient_known(const Home& home, const std::string& id) {
  return platform::create_directories(home.perch(id).inbox, true);
}

std::vector<std::string> known_recipients(const Home& home) {
  std::vector<std::string> ids;
  add_entries(home.veskery(), ids, true);
  std::error_code error;
  std::filesystem::directory_iterator tops(home.veskery(), error);
  for (; !error && tops != std::filesystem::directory_iterator(); tops.increment(error)) {
    // Perches also lie one level down; an entry without such a directory adds nothing.
    add_entries(nested_dir_of(tops->path()), ids, true);
  }
  add_entries(home.pulses(), ids, false, kPulseFileSuffix);
  for (const auto& [id, claim] : current_claims()) ids.push_back(id);
  if (const auto rows = list_agents_unchanged(home.veskery())) {
    for (const AgentRow& row : *rows) ids.push_back(row.id);
  }
  // unique drops only neighbours, so the sort must come first; an id with both a perch and a claim
  // is then listed once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace tandrel
