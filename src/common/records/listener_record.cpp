/*
 * Converts listener records between InfoJson and JSON text, and reads, writes and rewrites the
 * file that holds them. Reading goes from file to text to parser, with a watch on the parser's
 * events for repeated keys, then through record_of, which gives up at the first member that does
 * not fit. Writing builds an ordered JSON object, turns it into text and hands that to
 * write_atomic. Marking a record busy joins both paths: read, replace the pid, write back. Reading
 * and marking fail quietly, while the two write functions and new_session_id raise a fatal error.
 */
#include "common/records/listener_record.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/base/fatal.h"
#include "common/base/json_text.h"
#include "common/base/time_text.h"
#include "common/layout/layout.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tandrel {
namespace {

using Json = nlohmann::ordered_json;

// The order must match the enumerators of ListenerState, because both conversions use the position
// as the enum value: "psyche" at index 3 is ListenerState::psyche.
constexpr std::array<std::string_view, 7> kStateTexts = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

// The keys watched for repeats. A key that record_of reads but that is absent here could occur
// twice unnoticed, so a new field has to be added in both places and in record_json.
constexpr std::array<std::string_view, 11> kRecordKeys = {
    "vesk_id",   "started",  "mode",     "pid", "session_id",     "state",
    "parent_pid", "parent_id", "agent_id", "cwd", "project_history"};

// The same for one history entry; keep in step with history_entry_of.
constexpr std::array<std::string_view, 4> kEntryKeys = {"name", "branch", "first_seen", "last_seen"};

// A generic JSON parse keeps one of two equal keys silently. This watch follows
// the parser's events and notes when a key that the record (or one of its
// history entries) defines occurs twice in the same object. Keys of objects
// nested anywhere else are not the record's concern.
class DuplicateKeyWatch {
 public:
  bool found() const { return found_; }

  // frames_ mirrors the containers that are open at this point of the parse, innermost last. For
  // {"pid":1,"pid":2} the object start pushes a record frame, the first key is noted in it, and
  // the second is found there and sets found_.
  void on_event(Json::parse_event_t event, const Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames_.push_back(Frame{object_role()});
        break;
      case Json::parse_event_t::array_start:
        frames_.push_back(Frame{array_role()});
        break;
      case Json::parse_event_t::key:
        if (!frames_.empty()) note_key(frames_.back(), parsed.get<std::string>());
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case Json::parse_event_t::value:
        break;
    }
  }

 private:
  enum class Role { record, history, entry, other };
  struct Frame {
    Role role;
    // An array_start event does not carry the key it belongs to, so the latest key is kept here
    // for array_role to look at.
    std::string last_key{};
    std::vector<std::string> known_keys_seen{};
  };

  // Runs before the new frame is pushed, so the last frame is still the parent. The outermost
  // object is the record, and an object directly inside the history array is an entry.
  Role object_role() const {
    if (frames_.empty()) return Role::record;
    return frames_.back().role == Role::history ? Role::entry : Role::other;
  }

  // Only an array that is itself the value of the record's project_history counts. In
  // "project_history":[[{}]] the inner array gets the role other, and so does the object in it.
  Role array_role() const {
    const bool history = !frames_.empty() && frames_.back().role == Role::record &&
                         frames_.back().last_key == "project_history";
    return history ? Role::history : Role::other;
  }

  void note_key(Frame& frame, std::string key) {
    const bool known =
        (frame.role == Role::record && std::ranges::find(kRecordKeys, key) != kRecordKeys.end()) ||
        (frame.role == Role::entry && std::ranges::find(kEntryKeys, key) != kEntryKeys.end());
    if (known) {
      // found_ is never reset, so a watch serves a single parse.
      if (std::ranges::find(frame.known_keys_seen, key) != frame.known_keys_seen.end()) found_ = true;
      frame.known_keys_seen.push_back(key);
    }
    // Set for unknown keys too. Otherwise, in {"project_history":[],"x":[{}]}, the array of x
    // would still be taken for the history. The move comes last because the searches above need
    // the key.
    frame.last_key = std::move(key);
  }

  std::vector<Frame> frames_;
  bool found_ = false;
};

// The pointer refers into object and is valid only while that object lives unchanged.
const Json* member(const Json& object, const std::string& key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Integers the parser saw without a minus sign and that fit 32 bits.
std::optional<std::uint32_t> u32_of(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  // 4294967295 passes and 4294967296 does not; the cast alone would turn the latter into 0.
  if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// For required members: a missing key, null and a value of another type all fail, and out then
// keeps what it held.
bool read_text(const Json& object, const std::string& key, std::string& out) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Absent and null both give none.
bool read_optional_text(const Json& object, const std::string& key, std::optional<std::string>& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_optional_u32(const Json& object, const std::string& key, std::optional<std::uint32_t>& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return true;
  // A value that is present but does not fit, such as -1 or "7", leaves out empty and fails the
  // read, so it is not mistaken for an absent one.
  out = u32_of(*value);
  return out.has_value();
}

// Any string is accepted, not just "BUSY". A quoted number such as "123" stays text, so
// as_number() gives nothing for it.
std::optional<PidValue> pid_of(const Json& value) {
  if (const auto number = u32_of(value)) return PidValue::number(*number);
  if (value.is_string()) return PidValue::text(value.get<std::string>());
  return std::nullopt;
}

std::optional<ProjectHistoryEntry> history_entry_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ProjectHistoryEntry entry;
  if (!read_text(value, "name", entry.name) || !read_text(value, "branch", entry.branch) ||
      !read_text(value, "first_seen", entry.first_seen) || !read_text(value, "last_seen", entry.last_seen)) {
    return std::nullopt;
  }
  return entry;
}

// Fills a local record step by step and returns it only when every check has passed, so callers
// never see a half-filled one. Unknown keys are skipped simply because nothing looks them up.
std::optional<InfoJson> record_of(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  InfoJson record;
  if (!read_text(object, "vesk_id", record.vesk_id) || !read_text(object, "started", record.started) ||
      !read_text(object, "mode", record.mode) || !read_text(object, "session_id", record.session_id)) {
    return std::nullopt;
  }

  const Json* pid = member(object, "pid");
  if (pid == nullptr) return std::nullopt;
  auto pid_value = pid_of(*pid);
  if (!pid_value) return std::nullopt;
  record.pid = std::move(*pid_value);

  const Json* state = member(object, "state");
  if (state == nullptr || !state->is_string()) return std::nullopt;
  // get_ref throws when the value is not a string, so the type check above has to come first.
  const auto state_value = parse_listener_state(state->get_ref<const std::string&>());
  if (!state_value) return std::nullopt;
  record.state = *state_value;

  if (!read_optional_u32(object, "parent_pid", record.parent_pid) ||
      !read_optional_text(object, "parent_id", record.parent_id) ||
      !read_optional_text(object, "agent_id", record.agent_id) || !read_optional_text(object, "cwd", record.cwd)) {
    return std::nullopt;
  }

  // An absent history leaves the list empty, but null is refused here, unlike for the optional
  // members above. One invalid entry makes the whole record invalid.
  if (const Json* history = member(object, "project_history")) {
    if (!history->is_array()) return std::nullopt;
    for (const Json& value : *history) {
      auto entry = history_entry_of(value);
      if (!entry) return std::nullopt;
      record.project_history.push_back(std::move(*entry));
    }
  }
  return record;
}

// The JSON type keeps insertion order, so the order of these assignments is the order of the
// members in the text.
nlohmann::ordered_json record_json(const InfoJson& record) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["vesk_id"] = record.vesk_id;
  json["started"] = record.started;
  json["mode"] = record.mode;
  // The variant's type decides the JSON type: number 42 gives "pid":42 and text BUSY gives
  // "pid":"BUSY", the two forms that pid_of reads back.
  std::visit([&json](const auto& pid) { json["pid"] = pid; }, record.pid.value);
  json["session_id"] = record.session_id;
  json["state"] = std::string(listener_state_text(record.state));
  if (record.parent_pid) json["parent_pid"] = *record.parent_pid;
  if (record.parent_id) json["parent_id"] = *record.parent_id;
  if (record.agent_id) json["agent_id"] = *record.agent_id;
  if (record.cwd) json["cwd"] = *record.cwd;
  // Leaving out an empty list loses nothing, since reading a record without this key gives an
  // empty list again.
  if (!record.project_history.empty()) {
    nlohmann::ordered_json history = nlohmann::ordered_json::array();
    for (const ProjectHistoryEntry& entry : record.project_history) {
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      item["name"] = entry.name;
      item["branch"] = entry.branch;
      item["first_seen"] = entry.first_seen;
      item["last_seen"] = entry.last_seen;
      history.push_back(std::move(item));
    }
    json["project_history"] = std::move(history);
  }
  return json;
}

}  // namespace

std::optional<std::uint32_t> PidValue::as_number() const {
  if (const auto* number = std::get_if<std::uint32_t>(&value)) return *number;
  return std::nullopt;
}

std::optional<std::string> PidValue::as_text() const {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

// at() throws for a value outside the enumerators instead of reading past the table.
std::string_view listener_state_text(ListenerState state) { return kStateTexts.at(static_cast<std::size_t>(state)); }

std::optional<ListenerState> parse_listener_state(std::string_view text) {
  const auto it = std::ranges::find(kStateTexts, text);
  if (it == kStateTexts.end()) return std::nullopt;
  // The position found is the enum value: "live" is at index 2, which is ListenerState::live.
  return static_cast<ListenerState>(it - kStateTexts.begin());
}

InfoJson InfoJson::create(std::string vesk_id, std::string mode, std::uint32_t pid, std::string session_id,
                          ListenerState state, std::optional<std::uint32_t> parent_pid,
                          std::optional<std::string> cwd) {
  InfoJson record;
  record.vesk_id = std::move(vesk_id);
  record.started = local_timestamp();
  record.mode = std::move(mode);
  record.pid = PidValue::number(pid);
  record.session_id = std::move(session_id);
  record.state = state;
  record.parent_pid = parent_pid;
  record.cwd = std::move(cwd);
  return record;
}

std::expected<std::string, std::string> listener_record_text(const InfoJson& record) {
  return compact_json(record_json(record));
}

// Doubled braces are literal ones in a format string, so 42 gives {"pid":42}.
// parse_listener_record refuses such text for want of the other required keys, but
// read_listener_pid can read it.
std::string pid_only_record_text(std::uint32_t pid) { return fmt::format("{{\"pid\":{}}}", pid); }

std::optional<InfoJson> parse_listener_record(std::string_view text) {
  DuplicateKeyWatch watch;
  const Json::parser_callback_t callback = [&watch](int, Json::parse_event_t event, Json& parsed) {
    watch.on_event(event, parsed);
    // True tells the parser to keep the value; the watch only observes and must not change the
    // result.
    return true;
  };
  const auto json = parse_json(text, {}, callback);
  // The watch can be asked only after the parse has run. The parsed document cannot answer
  // instead, as it holds just one of two equal keys.
  if (!json || watch.found()) return std::nullopt;
  return record_of(*json);
}

std::optional<InfoJson> read_listener_record(const std::filesystem::path& info_path) {
  const auto text = platform::read_file(info_path);
  if (!text) return std::nullopt;
  return parse_listener_record(*text);
}

std::optional<std::uint32_t> read_listener_pid(const std::filesystem::path& dir) {
  const auto text = platform::read_file(info_file_of(dir));
  if (!text) return std::nullopt;
  const auto json = parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto pid = json->find("pid");
  if (pid == json->end() || !pid->is_number_unsigned()) return std::nullopt;
  // 4294967338 gives 42 here, while the strict reader refuses a record with that pid.
  return static_cast<std::uint32_t>(pid->get<std::uint64_t>());  // lowest 32 bits
}

namespace {

// An absent only_pid means that the record is marked whatever its pid is.
void mark_busy_if(const std::filesystem::path& info_path, std::optional<std::uint32_t> only_pid) {
  auto record = read_listener_record(info_path);
  if (!record) return;
  // A pid in text form has no number and so differs from any own pid. A record already marked
  // "BUSY" is therefore not written again on this path.
  if (only_pid && record->pid.as_number() != only_pid) return;
  record->pid = PidValue::text("BUSY");
  const auto text = listener_record_text(*record);
  if (!text) return;
  static_cast<void>(write_atomic(info_path, *text));
}

}  // namespace

void mark_record_busy(const std::filesystem::path& info_path) { mark_busy_if(info_path, std::nullopt); }

void mark_own_record_busy(const std::filesystem::path& info_path, std::uint32_t own_pid) {
  mark_busy_if(info_path, own_pid);
}

// The file is read only when neither flag decides, and psyche wins when both are set. Just the
// recorded state matters, so a live record whose pid is "BUSY" still gives live, while a pid-only
// record is not a valid one and gives listener.
ListenerState start_state(bool live, bool psyche, const std::filesystem::path& info_path) {
  if (psyche) return ListenerState::psyche;
  if (live) return ListenerState::live;
  const auto record = read_listener_record(info_path);
  if (record && record->state == ListenerState::live) return ListenerState::live;
  return ListenerState::listener;
}

std::string new_session_id() {
  using namespace std::chrono;
  const auto since_epoch = clock().system_now().time_since_epoch();
  // The casts to unsigned below need a count that is not negative; a negative one would wrap to a
  // huge number.
  if (since_epoch < system_clock::duration::zero()) {
    throw_fatal("System clock before UNIX epoch", "the wall clock reads earlier than 1970-01-01T00:00:00Z");
  }
  const auto whole = duration_cast<seconds>(since_epoch);
  const auto fraction = duration_cast<nanoseconds>(since_epoch - whole);
  // The clock counts nanoseconds in 64 signed bits, so the sum stays far
  // below where 64 unsigned bits end.
  static_assert(std::is_same_v<system_clock::period, std::nano>);
  // Whole seconds and the remainder are joined again: 1.5 s gives 1 and 500000000, together
  // 1500000000.
  const std::uint64_t nanos = static_cast<std::uint64_t>(whole.count()) * 1'000'000'000u +
                              static_cast<std::uint64_t>(fraction.count());
  // The pid keeps the ids of two processes apart when both read the same clock value.
  return fmt::format("{}-{}", nanos, platform::current_pid());
}

void write_listener_record(const std::filesystem::path& info_path, const InfoJson& record) {
  // The text is made before the file is touched, so a record that has no text form leaves the old
  // file in place.
  const auto text = listener_record_text(record);
  if (!text) throw_fatal("Failed to serialize info.json", text.error());
  if (const auto written = write_atomic(info_path, *text); !written) {
    throw_fatal("Failed to write info.json", written.error());
  }
}

void write_pid_only_record(const std::filesystem::path& info_path, std::uint32_t pid) {
  if (const auto written = write_atomic(info_path, pid_only_record_text(pid)); !written) {
    throw_fatal("Failed to write info.json", written.error());
  }
}

}  // namespace tandrel
