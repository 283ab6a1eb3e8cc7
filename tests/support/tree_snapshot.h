// Test support: everything below a directory, to show that an operation left
// every file byte for byte as it was and created or removed nothing.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tandrel::testing {

// Relative path -> content for files, "<dir>" for directories; an absent
// root gives an empty map.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

// Stricter: the root and every entry below it (symbolic links not followed)
// with kind and mode, owner, modification time and, for files, content. For
// showing that a refusal changed nothing at all, permissions included.
std::map<std::string, std::string> tree_state(const std::filesystem::path& root);

}  // namespace tandrel::testing
