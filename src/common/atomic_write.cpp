/*
 * Fills a temporary file beside the target and renames it into place only if the write succeeded,
 * so a failed write leaves the target as it was.
 */
#include "common/atomic_write.h"

#include "common/layout.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace tandrel {

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  const std::filesystem::path name = target.filename();
  const std::string name_bytes = platform::path_to_utf8(name);
  // "dir/" has an empty file name and "dir/.." has "..", so both get the fallback name inside
  // "dir".
  const bool usable = !name_bytes.empty() && name != "." && name != ".." && is_valid_utf8(name_bytes);
  return usable ? temp_file_for(target.parent_path() / name) : target.parent_path() / kAtomicFallbackTempName;
}

platform::Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temp = atomic_temp_path(target);
  if (auto written = platform::write_file(temp, bytes); !written) return written;
  return platform::replace_file(temp, target);
}

}  // namespace tandrel
