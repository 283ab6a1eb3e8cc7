/*
 * Builds the text from one lstat call, so a link describes itself; any failure of that call gives
 * nullopt.
 */
#include "support/entry_state.h"

#include <sys/stat.h>

namespace tandrel::testing {

std::optional<EntryState> entry_state(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  // st_mode holds type and permission bits in one decimal number: a regular file with mode 0644
  // gives 33188.
  return EntryState{std::to_string(info.st_mode) + " uid " + std::to_string(info.st_uid) + " mtime " +
                        std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec),
                    S_ISREG(info.st_mode)};
}

}  // namespace tandrel::testing
