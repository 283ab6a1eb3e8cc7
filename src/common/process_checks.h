// Start-up questions answered from the process table: does another live
// listener already serve this perch, and which process hosts our assistant
// session.
#pragma once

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
// an id missing from the snapshot, or a parent id of 0. nullopt when own_pid
// has no usable parent.
std::optional<std::uint32_t> host_session_pid_in(const ProcessSnapshot& snapshot, std::uint32_t own_pid);

// host_session_pid_in over a fresh process table and our own id; nullopt when
// the table cannot be read.
std::optional<std::uint32_t> find_host_session_pid();

// Reads the listener pid recorded in a perch (the record module's reader).
using ListenerPidReader = std::function<std::optional<std::uint32_t>(const std::filesystem::path& perch)>;

// The id of another live listener that owns the perch, or nullopt. Skipped
// (nullopt) on takeover, without a perch info.json, when VESK_HANDOFF_CHILD is
// set to any valid text, and for a nested psyche listener; otherwise the pid
// from read_pid counts when it is not our own and names a live process.
std::optional<std::uint32_t> check_duplicate_listener(const std::filesystem::path& perch, std::uint32_t own_pid,
                                                      bool takeover, bool nested_psyche,
                                                      const ListenerPidReader& read_pid);

// The same check reading the pid from the perch's listener record.
std::optional<std::uint32_t> check_duplicate_listener(const std::filesystem::path& perch, std::uint32_t own_pid,
                                                      bool takeover, bool nested_psyche);

}  // namespace tandrel
