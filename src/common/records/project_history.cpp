/*
 * Reads a listener record as JSON, brings its project_history array up to date in memory, and
 * writes the record back when that array differs from what was read. Bare string entries are first
 * turned into objects; then each given project either refreshes the entry with its name or is
 * appended. A failure on the way ends the update without a report, so a caller cannot tell an
 * update from a skipped one.
 */
#include "common/records/project_history.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/base/fatal.h"
#include "common/base/json_text.h"
#include "common/base/time_text.h"
#include "common/layout/atomic_write.h"
#include "platform/files.h"

namespace tandrel {
namespace {

using Json = nlohmann::ordered_json;

Json new_entry(const std::string& name, const std::string& branch, const std::string& now) {
  Json entry = Json::object();
  entry["name"] = name;
  entry["branch"] = branch;
  entry["first_seen"] = now;
  entry["last_seen"] = now;
  return entry;
}

bool has_name(const Json& entry, const std::string& name) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("name");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

// Turns bare names into entries in place; a name that an entry (or an earlier
// bare name) already has is dropped.
Json convert_bare_names(const Json& history, const std::string& now) {
  // Object names are collected before any bare name is converted, so an object wins even over a
  // bare name ahead of it: ["a", {"name":"a"}, "b", "b", 7] keeps a's object, gains one new entry
  // for b, and keeps 7.
  std::set<std::string> names;
  for (const Json& entry : history) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) names.insert(name->get<std::string>());
  }
  Json converted = Json::array();
  for (const Json& entry : history) {
    if (!entry.is_string()) {
      converted.push_back(entry);
      continue;
    }
    const std::string& name = entry.get_ref<const std::string&>();
    if (!names.insert(name).second) continue;
    converted.push_back(new_entry(name, "", now));
  }
  return converted;
}

void update_at(const std::filesystem::path& path, const std::vector<std::string>& project_names,
               const std::string& branch) {
  const auto text = platform::read_file(path);
  if (!text) return;
  auto record = parse_json(*text);
  if (!record || !record->is_object()) return;
  const std::string now = utc_rfc3339(now_secs());

  const auto existing = record->find("project_history");
  // A project_history that is missing or not an array counts as empty, and the write below then
  // replaces it.
  const Json before = existing != record->end() && existing->is_array() ? *existing : Json::array();

  Json history = convert_bare_names(before, now);
  for (const std::string& name : project_names) {
    const auto match = std::find_if(history.begin(), history.end(), [&name](const Json& entry) { return has_name(entry, name); });
    if (match == history.end()) {
      history.push_back(new_entry(name, branch, now));
      continue;
    }
    (*match)["last_seen"] = now;
    (*match)["branch"] = branch;
  }
  // Times come in whole seconds, so a repeat with the same projects and branch inside the same
  // second changes nothing and skips the write.
  if (history == before) return;

  (*record)["project_history"] = std::move(history);
  const auto compact = compact_json(*record);
  if (!compact) return;
  static_cast<void>(write_atomic(path, *compact));
}

}  // namespace

void update_project_history(const std::filesystem::path& record, const std::vector<std::string>& project_names,
                            const std::string& branch) {
  if (project_names.empty()) return;
  try {
    update_at(record, project_names, branch);
  } catch (const FatalError&) {
    // A clock before 1970: the update is best effort and ends quietly.
  }
}

}  // namespace tandrel
