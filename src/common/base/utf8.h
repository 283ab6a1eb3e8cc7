// Text helpers built on the UTF-8 decoder of the OS layer, which the rest of
// the code reaches through here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace tandrel {

using platform::is_valid_utf8;
using platform::to_valid_utf8;

// The text without leading / trailing Unicode White_Space characters (ASCII
// tab to carriage return and space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// A path as text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tandrel
