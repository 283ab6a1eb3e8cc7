/*
 * Wraps file queries and changes so that a failing file operation comes back as false or nullopt,
 * or is dropped.
 */
#include "common/base/file_meta.h"

#include <fmt/format.h>

#include "platform/files.h"

namespace tandrel {

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code error;
  // A status that could not be obtained has type none, for which exists() is false, just as for
  // not_found.
  return std::filesystem::exists(std::filesystem::status(path, error));
}

std::optional<FileTime> modification_time(const std::filesystem::path& path) {
  const auto time = platform::last_modified(path);
  if (!time) return std::nullopt;
  return *time;
}

std::string debug_text(const std::optional<FileTime>& time) {
  if (!time) return "None";
  // The count starts at the file clock's own epoch, which need not be that of Unix time.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count();
  return fmt::format("Some({})", nanos);
}

void remove_file_quietly(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
}

void touch_file_quietly(const std::filesystem::path& path) { (void)platform::write_file(path, ""); }

}  // namespace tandrel
