// Replace-by-rename: every file shared with other processes is written whole
// to a temporary file beside it and renamed over the target, so a reader sees
// the old or the new content, never a partial one.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace tandrel {

// The temporary file that write_atomic uses for a target: the target's file
// name plus ".tmp" in the same directory, or "epoch.tmp" there when the
// target has no file name or its name is not valid UTF-8. Writers of the same
// target share it, so the last rename wins.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Writes bytes to the temporary file (created or truncated) and renames it
// onto the target, replacing it. Returns the first error. Nothing is flushed
// to stable storage, and a temporary left by a failed write or rename stays.
platform::Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tandrel
