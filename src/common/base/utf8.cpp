/*
 * Trims Unicode white space by comparing the ends of a text with a table of encoded characters,
 * and turns paths into valid UTF-8. The trimming functions remove one character per pass until the
 * lookup returns 0. They return views into the caller's text, which must outlive them.
 */
#include "common/base/utf8.h"
#include "platform/path_text.h"

#include <cstddef>

namespace tandrel {
namespace {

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
  // The order of the table does not matter, since no UTF-8 character's encoding begins or ends
  // with that of another.
  for (const std::string_view space : kWhiteSpace) {
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

// A no-break space followed by a space takes two passes, removing 2 bytes and then 1.
std::string_view trim_white_space_start(std::string_view text) {
  while (const std::size_t n = white_space_length(text, false)) text.remove_prefix(n);
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (const std::size_t n = white_space_length(text, true)) text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

// Replacement loses the invalid bytes, so different paths can give the same text.
std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(platform::path_to_utf8(path)); }

}  // namespace tandrel
