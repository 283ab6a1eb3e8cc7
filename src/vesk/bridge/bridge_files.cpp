/*
 * Keeps the bridge's small status files: a state record, a mirror of the machines' presence and an
 * outbox flag whose existence is the whole signal. Both JSON files pass through write_json and
 * read_json. Failed writes are ignored, and readers answer nothing for a file that is missing,
 * damaged or out of date, so callers get no error to handle.
 */
#include "vesk/bridge/bridge_files.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "common/base/clock.h"
#include "common/base/file_meta.h"
#include "common/layout/atomic_write.h"
#include "common/records/process_checks.h"
#include "platform/files.h"

namespace tandrel::bridge {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Text that parses but is no object, such as "[1]", also gives nullopt, so callers may use at and
// find on the result.
std::optional<json> read_json(const std::filesystem::path& file) {
  const auto text = platform::read_file(file);
  if (!text) return std::nullopt;
  try {
    json document = json::parse(*text);
    if (document.is_object()) return document;
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

void write_json(const std::filesystem::path& file, const ordered_json& document) {
  if (!metadata_readable(file.parent_path())) (void)platform::create_directories(file.parent_path(), true);
  (void)write_atomic(file, document.dump());
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().system_now().time_since_epoch()).count();
}

void write_bridge_state(const BridgeFiles& files, const BridgeState& state) {
  write_json(files.state, ordered_json{{"pid", state.pid},
                                       {"host", state.host},
                                       {"connected", state.connected},
                                       {"server", state.server},
                                       {"since_ms", state.since_ms},
                                       {"changed_ms", state.changed_ms}});
}

void remove_bridge_state(const BridgeFiles& files) {
  std::error_code ignored;
  std::filesystem::remove(files.state, ignored);
}

std::optional<BridgeState> running_bridge(const BridgeFiles& files) {
  const auto document = read_json(files.state);
  if (!document) return std::nullopt;
  BridgeState state;
  // at throws on a missing member and get on a wrong type, so one bad member voids the whole
  // record.
  try {
    state.pid = document->at("pid").get<std::uint32_t>();
    state.host = document->at("host").get<std::string>();
    state.connected = document->at("connected").get<bool>();
    state.server = document->at("server").get<std::string>();
    state.since_ms = document->at("since_ms").get<std::int64_t>();
    state.changed_ms = document->at("changed_ms").get<std::int64_t>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // A state file outlives a bridge that ended without removing it, so its pid must still belong to
  // a living owner.
  if (state.pid == 0 || !record_owner_alive(files.state, state.pid)) return std::nullopt;
  return state;
}

void write_presence_mirror(const BridgeFiles& files, const std::vector<Presence>& machines, std::int64_t read_ms) {
  ordered_json list = ordered_json::array();
  // Parsed back so that each machine is nested as an object, not as a quoted string.
  for (const Presence& machine : machines) list.push_back(ordered_json::parse(presence_json(machine)));
  write_json(files.presence, ordered_json{{"read_ms", read_ms}, {"machines", std::move(list)}});
}

std::vector<Presence> read_presence_mirror(const BridgeFiles& files, std::int64_t now) {
  std::vector<Presence> machines;
  const auto document = read_json(files.presence);
  if (!document) return machines;
  const auto read_ms = document->find("read_ms");
  const auto list = document->find("machines");
  // Types are checked first because get would throw here, outside any try.
  if (read_ms == document->end() || !read_ms->is_number_integer() || list == document->end() || !list->is_array()) {
    return machines;
  }
  const std::int64_t fresh_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kPresenceMirrorFresh).count();
  // A mirror exactly fresh_ms old still counts; one millisecond more and no machines are returned.
  if (now - read_ms->get<std::int64_t>() > fresh_ms) return machines;
  for (const json& entry : *list) {
    if (auto machine = parse_presence(entry.dump())) machines.push_back(std::move(*machine));
  }
  return machines;
}

void raise_outbox_flag(const BridgeFiles& files) { (void)platform::write_file(files.outbox_flag, {}); }

bool take_outbox_flag_down(const BridgeFiles& files) {
  std::error_code error;
  // An absent flag is no error and gives false; a failed removal gives true, so a flag that may
  // still stand is not missed.
  const bool removed = std::filesystem::remove(files.outbox_flag, error);
  return removed || error;
}

}  // namespace tandrel::bridge
