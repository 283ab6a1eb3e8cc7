// File metadata as the listener uses it: whether an entry's metadata can be
// read (links followed) and its modification time at full resolution.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tandrel {

using FileTime = std::filesystem::file_time_type;

// True when the entry exists and its metadata can be read.
bool metadata_readable(const std::filesystem::path& path);

// The last-modification time, or nullopt when the metadata cannot be read.
// Compared only for equality; never interpreted.
std::optional<FileTime> modification_time(const std::filesystem::path& path);

// Debug form for trace lines: "None", or "Some(<nanoseconds since epoch>)".
std::string debug_text(const std::optional<FileTime>& time);

// Deletes a file, ignoring every failure (absence included).
void remove_file_quietly(const std::filesystem::path& path);

// Creates or truncates a file with no content, ignoring every failure.
void touch_file_quietly(const std::filesystem::path& path);

}  // namespace tandrel
