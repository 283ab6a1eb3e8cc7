// UTF-8 checks. On this platform environment values, file contents and path
// names are bytes; "valid Unicode" means valid UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tandrel {

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// A path as text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tandrel
