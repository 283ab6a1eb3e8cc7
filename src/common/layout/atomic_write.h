// Replace-by-rename: every file shared with other processes is written whole
// to a temporary file beside it and renamed over the target, so a reader sees
// the old or the new content, never a partial one.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/layout/layout.h"
#include "platform/error.h"

namespace tandrel {

// The temporary file for a target: the target's file name plus ".tmp" in the
// same directory ("." when the target names none), or fallback_name there
// when the target has no usable file name (none, "." or "..", not valid
// UTF-8). Writers of the same target share it, so the last rename wins.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target,
                                       std::string_view fallback_name = kAtomicFallbackTempName);

struct AtomicWriteOptions {
  std::string_view fallback_temp_name = kAtomicFallbackTempName;
  // Asks the system, after the rename, to flush the target to stable storage;
  // a failed flush is ignored.
  bool flush_target = false;
};

// Why a replace-by-rename failed. The target is unchanged either way.
struct AtomicWriteFailure {
  bool renaming = false;  // false: writing the temporary failed (a partial one may remain)
                          // true: the rename failed (the temporary remains)
  std::filesystem::path temp;
  platform::Error error;
};

// Writes bytes to the temporary file (created or truncated), which the system
// flushes to stable storage before the rename where a rename alone could
// outlive the data after a crash (Windows), and renames it onto the target.
std::expected<void, AtomicWriteFailure> replace_by_rename(const std::filesystem::path& target, std::string_view bytes,
                                                          const AtomicWriteOptions& options = {});

// replace_by_rename with the default options; its error.
platform::Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tandrel
