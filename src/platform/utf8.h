// Decoding UTF-8. Environment values, file contents and path names arrive as
// bytes; "valid Unicode" means valid UTF-8 here. Pure: no OS calls, usable by
// every layer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::platform {

struct Utf8Character {
  char32_t code_point;
  std::size_t length;  // bytes, 1 to 4
};

// The well-formed sequence that starts at bytes[i], or nullopt when the bytes
// there are not one: a stray continuation byte, a truncated sequence, an
// overlong form, a surrogate or a value above U+10FFFF. REQUIRES: i < size.
std::optional<Utf8Character> decode_utf8_at(std::string_view bytes, std::size_t i);

// Whether a byte can only continue a multi-byte sequence (10xxxxxx).
constexpr bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool is_valid_utf8(std::string_view bytes);

// The text with every byte that does not begin a well-formed sequence
// replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The text in UTF-16, each such byte as U+FFFD.
std::u16string to_utf16(std::string_view bytes);

// UTF-16 units (Windows names and values) as UTF-8. A surrogate without its
// partner is written as the three bytes its value would take, a form that
// decode_utf8_at rejects: such text is kept byte for byte, yet never counts
// as valid Unicode.
std::string from_utf16(std::u16string_view units);

}  // namespace tandrel::platform
