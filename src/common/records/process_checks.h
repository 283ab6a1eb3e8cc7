// Start-up questions answered from the process table: does another live
// listener already serve this perch, and which process hosts our assistant
// session.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/process.h"

namespace tandrel {

struct ProcessSnapshotEntry {
  std::uint32_t parent_pid = 0;
  std::string image_name;  // valid UTF-8
  std::optional<std::chrono::system_clock::time_point> started = std::nullopt;
};

// Process id -> parent and image name; lives for one call.
using ProcessSnapshot = std::unordered_map<std::uint32_t, ProcessSnapshotEntry>;

// The table as a snapshot map; a later row with the same id replaces an
// earlier one, and invalid UTF-8 in names becomes U+FFFD.
ProcessSnapshot make_process_snapshot(const std::vector<platform::ProcessEntry>& table);

// Whether the image name, lower-cased, begins with "claude".
bool is_claude_image_name(std::string_view image_name);

// The walk up from own_pid: the nearest of at most 10 ancestors whose image
// name is a claude one, else the immediate parent. Stops at an id seen before,
// an id missing from the snapshot, a parent id of 0, or a parent that started
// after its child (the parent has ended and its id now names another
// process). nullopt when own_pid has no usable parent.
std::optional<std::uint32_t> host_session_pid_in(const ProcessSnapshot& snapshot, std::uint32_t own_pid);

// host_session_pid_in over our own lineage (process_lineage); nullopt when
// it cannot be read.
std::optional<std::uint32_t> find_host_session_pid();

// What the system tells of the process under a recorded id.
struct ProcessFacts {
  bool alive = false;
  std::optional<std::chrono::system_clock::time_point> started;
  std::optional<std::string> image_name;
};

// How much later than a record's writing its process may seem to have
// started: file times and (on Linux) worked-out start times are not exact.
inline constexpr std::chrono::seconds kStartTimeSlack{2};

// Whether the image name is one of ours: "vesk" in any letter case at its
// start (vesk, vesk.exe, the test programs that run listeners), or the same
// as own_image.
bool is_vesk_image_name(std::string_view image_name, std::string_view own_image);

// Whether the process is still the one that wrote a record (or registry row)
// at written_at: alive, started no later than written_at (kStartTimeSlack
// allowed), and a vesk image. A start time, a written time or an image name
// that cannot be read does not count against it. Process ids are reused, so
// a live process under a recorded id is not enough.
bool is_recorded_process(const ProcessFacts& facts, std::optional<std::chrono::system_clock::time_point> written_at,
                         std::string_view own_image);

// The same for a live process id, with the facts from the system.
bool recorded_process_alive(std::uint32_t pid, std::optional<std::chrono::system_clock::time_point> written_at);

// The same with the record file's modification time as its written time.
bool record_owner_alive(const std::filesystem::path& record_file, std::uint32_t pid);

// Reads the listener pid recorded in a perch (the record module's reader).
using ListenerPidReader = std::function<std::optional<std::uint32_t>(const std::filesystem::path& perch)>;

// The id of another live listener that owns the perch, or nullopt. Skipped
// (nullopt) on takeover, without a perch info.json, when VESK_HANDOFF_CHILD is
// set to any valid text, and for a nested psyche listener; otherwise the pid
// from read_pid counts when it is not our own and still names the process
// that wrote the record (record_owner_alive).
std::optional<std::uint32_t> check_duplicate_listener(const std::filesystem::path& perch, std::uint32_t own_pid,
                                                      bool takeover, bool nested_psyche,
                                                      const ListenerPidReader& read_pid);

// The same check reading the pid from the perch's listener record.
std::optional<std::uint32_t> check_duplicate_listener(const std::filesystem::path& perch, std::uint32_t own_pid,
                                                      bool takeover, bool nested_psyche);

}  // namespace tandrel
