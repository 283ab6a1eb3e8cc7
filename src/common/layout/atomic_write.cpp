/*
 * Writes a file in two steps, first the temporary, then a rename onto the target, and reports
 * which step failed. write_atomic is the short form that passes on only the platform error.
 */
#include "common/layout/atomic_write.h"

#include "common/base/utf8.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace tandrel {

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::string_view fallback_name) {
  std::filesystem::path dir = target.parent_path();
  // A bare name such as a.json has no parent, so its temporary becomes ./a.json.tmp.
  if (dir.empty()) dir = ".";
  const std::filesystem::path name = target.filename();
  const std::string name_bytes = platform::path_to_utf8(name);
  // A target such as x/.. fails this test and gets x/epoch.tmp with the default fallback.
  const bool usable = !name_bytes.empty() && name != "." && name != ".." && is_valid_utf8(name_bytes);
  return usable ? temp_file_for(dir / name) : dir / fallback_name;
}

std::expected<void, AtomicWriteFailure> replace_by_rename(const std::filesystem::path& target, std::string_view bytes,
                                                          const AtomicWriteOptions& options) {
  std::filesystem::path temp = atomic_temp_path(target, options.fallback_temp_name);
  if (auto written = platform::write_file(temp, bytes); !written) {
    return std::unexpected(AtomicWriteFailure{false, std::move(temp), std::move(written.error())});
  }
  if (auto replaced = platform::replace_file(temp, target); !replaced) {
    return std::unexpected(AtomicWriteFailure{true, std::move(temp), std::move(replaced.error())});
  }
  // The new content is already in place here, so a failed flush cannot be returned as an
  // AtomicWriteFailure, which promises an unchanged target.
  if (options.flush_target) (void)platform::flush_file(target);
  return {};
}

platform::Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  auto replaced = replace_by_rename(target, bytes);
  if (!replaced) return std::unexpected(std::move(replaced.error().error));
  return {};
}

}  // namespace tandrel
