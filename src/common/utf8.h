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

// The text without leading / trailing Unicode White_Space characters (ASCII
// tab to carriage return and space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// A path as text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tandrel
