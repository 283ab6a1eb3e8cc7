// The listener record, info.json in a perch: who serves the perch, since
// when, in which session and in what role. Other listeners read it for the
// duplicate check; the listener marks it "BUSY" when it hands work back.
//
// Text form: compact JSON (see json_text.h) with the members in the order of
// InfoJson's fields; optional fields are written only when present and
// project_history only when it is not empty.
//
// Reading is strict: one JSON object, required keys present once with the
// right types, a known key given twice makes the record unreadable, unknown
// keys are skipped whatever their values. Every reader answers "no record"
// for a missing or invalid file and never reports why.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/layout/atomic_write.h"

namespace tandrel {

// The record's pid: a process id, or a text marker ("BUSY" is the only one
// this system writes).
struct PidValue {
  std::variant<std::uint32_t, std::string> value;

  static PidValue number(std::uint32_t pid) { return PidValue{pid}; }
  static PidValue text(std::string text) { return PidValue{std::move(text)}; }
  std::optional<std::uint32_t> as_number() const;
  std::optional<std::string> as_text() const;
  friend bool operator==(const PidValue&, const PidValue&) = default;
};

// Kind of listener. A starting listener writes only listener, live or psyche;
// the others are read and preserved on rewrite.
enum class ListenerState { listener, capsule, live, psyche, spine, touch, working };

// The exact, case-sensitive text of a state.
std::string_view listener_state_text(ListenerState state);
std::optional<ListenerState> parse_listener_state(std::string_view text);

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;      // empty outside a git repository
  std::string first_seen;  // UTC, e.g. 2025-03-01T17:30:00Z
  std::string last_seen;
  friend bool operator==(const ProjectHistoryEntry&, const ProjectHistoryEntry&) = default;
};

struct InfoJson {
  std::string vesk_id;
  std::string started;  // local_timestamp() of the start
  std::string mode;
  PidValue pid;
  std::string session_id;
  ListenerState state = ListenerState::listener;
  std::optional<std::uint32_t> parent_pid;  // the hosting session's process
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;  // display_path text, live listeners only
  std::vector<ProjectHistoryEntry> project_history;

  // A fresh record: started now, pid in number form, no parent_id, agent_id
  // or history.
  static InfoJson create(std::string vesk_id, std::string mode, std::uint32_t pid, std::string session_id,
                         ListenerState state, std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// The record's text form. Fails, with the writer's description, when one of
// its texts is not valid UTF-8.
std::expected<std::string, std::string> listener_record_text(const InfoJson& record);

// {"pid":N}, the record of a nested psyche listener.
std::string pid_only_record_text(std::uint32_t pid);

// The record that the text holds, or nullopt when it is not a valid record.
std::optional<InfoJson> parse_listener_record(std::string_view text);

// The record in the file, or nullopt when the file is missing, unreadable or
// not a valid record.
std::optional<InfoJson> read_listener_record(const std::filesystem::path& info_path);

// The pid of dir/info.json read as generic JSON: a non-negative integer gives
// its lowest 32 bits; anything else (no file, not JSON, no pid, "BUSY", a
// negative or fractional number) gives nullopt. The rest of the record need
// not be valid.
std::optional<std::uint32_t> read_listener_pid(const std::filesystem::path& dir);

// Rewrites a readable record with pid "BUSY", keeping every field the record
// defines (unknown keys are dropped). Does nothing when the record cannot be
// read; a failed write is ignored and leaves the old file.
void mark_record_busy(const std::filesystem::path& info_path);

// As mark_record_busy, but only while the record's pid is own_pid: a record
// that a later listener of the same id has written since (one started with
// takeover) is left as it is.
void mark_own_record_busy(const std::filesystem::path& info_path, std::uint32_t own_pid);

// The state of a starting listener: psyche, else live, else live when the
// existing record at info_path says live, else listener.
ListenerState start_state(bool live, bool psyche, const std::filesystem::path& info_path);

// "<nanoseconds since the Unix epoch>-<own pid>". A wall clock before the
// epoch is a FatalError "System clock before UNIX epoch: ...".
std::string new_session_id();

// Write the record's text form / the pid-only record with write_atomic.
// FatalError "Failed to serialize info.json: ..." when the record has no text
// form, "Failed to write info.json: <OS error>" when the write fails.
void write_listener_record(const std::filesystem::path& info_path, const InfoJson& record);
void write_pid_only_record(const std::filesystem::path& info_path, std::uint32_t pid);

}  // namespace tandrel
