#include "support/entry_state.h"

#include <windows.h>

namespace tandrel::testing {

// The attributes stand for the mode; the owner is left out (the access
// rules are read by the privacy check, not compared here).
std::optional<EntryState> entry_state(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) return std::nullopt;
  const unsigned long long written =
      (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return EntryState{std::to_string(info.dwFileAttributes) + " mtime " + std::to_string(written),
                    !directory && !link};
}

}  // namespace tandrel::testing
