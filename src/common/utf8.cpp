/*
 * Validates and repairs UTF-8 and trims Unicode white space, working on bytes throughout.
 * Validation and repair walk the text with the same sequence_length, so they agree on what is
 * well-formed. The trimming functions return views into the caller's buffer, which must outlive
 * them.
 */
#include "common/utf8.h"

#include <cstddef>
#include <cstdint>

namespace tandrel {
namespace {

// Length of the well-formed UTF-8 sequence at bytes[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF
// included).
std::size_t sequence_length(std::string_view bytes, std::size_t i) {
  // Requires i < bytes.size(), since the lead byte is read unchecked. Later bytes are read only
  // after the length check below.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  // Only the second byte has a range that varies with the lead. E0 80 80 fails because 80 is below
  // A0 (overlong), and ED A0 80 because A0 is above 9F (a surrogate).
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes 80 to BF, the always overlong leads C0 and C1, and F5 upwards.
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Length of the white-space character that begins (or, at_end, ends) the
// text; 0 when there is none.
std::size_t white_space_length(std::string_view text, bool at_end) {
  static constexpr std::string_view kWhiteSpace[] = {
      "\t", "\n", "\v", "\f", "\r", " ",
      "\xC2\x85", "\xC2\xA0",                                        // U+0085, U+00A0
      "\xE1\x9A\x80",                                                // U+1680
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000..
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",                // ..U+200A
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",                // U+2028, U+2029, U+202F
      "\xE2\x81\x9F", "\xE3\x80\x80",                                // U+205F, U+3000
  };
  // Whole encodings are compared, so in valid UTF-8 a match at the end cannot cut into another
  // character: each entry starts with a byte that is never a continuation.
  for (const std::string_view space : kWhiteSpace) {
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

// Removes one character per round, so mixed runs go too: a tab and then U+00A0 take off 1 and 2
// bytes. Text of white space alone ends up empty.
std::string_view trim_white_space_start(std::string_view text) {
  while (const std::size_t n = white_space_length(text, false)) text.remove_prefix(n);
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (const std::size_t n = white_space_length(text, true)) text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = sequence_length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = sequence_length(bytes, i);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      // Moves on by a single byte, so a broken sequence yields one U+FFFD for each of its bytes
      // and the next valid character survives: E2 82 41 becomes two replacements and "A", 7 bytes
      // from 3.
      ++i;
    } else {
      text.append(bytes.substr(i, length));
      i += length;
    }
  }
  return text;
}

std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.string()); }

}  // namespace tandrel
