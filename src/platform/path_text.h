// The one pair of conversions between a path and UTF-8 text. Outside the OS
// layer every path that becomes text, and every text that becomes a path,
// goes through these: on Windows a path is UTF-16 and path::string() would
// use the ANSI code page; on POSIX a path is bytes and passes unchanged.
// Pure: usable by every layer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tandrel::platform {

// The path as UTF-8. On Windows, UTF-16 that is not valid (a lone surrogate)
// comes out as bytes that are not valid UTF-8 (see from_utf16), never as an
// exception. On POSIX, the path's own bytes.
std::string path_to_utf8(const std::filesystem::path& path);

// The path that UTF-8 text names. On Windows, bytes that are not valid UTF-8
// become U+FFFD; on POSIX the bytes are kept.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace tandrel::platform
