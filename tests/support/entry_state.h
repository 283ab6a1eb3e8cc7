// Test support: one entry's kind, mode, owner and modification time as text,
// symbolic links not followed; nullopt when nothing is there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tandrel::testing {

struct EntryState {
  std::string text;
  bool regular_file;
};

std::optional<EntryState> entry_state(const std::filesystem::path& path);

}  // namespace tandrel::testing
