/*
 * Checks, repairs and converts text between UTF-8 and UTF-16. The functions that read UTF-8 share
 * one strict decoder, which judges a single character at a given index; they walk the input by the
 * length it returns and each decides what a malformed sequence means: a failed check, or U+FFFD in
 * the output. Checking and repairing also skip over ASCII runs without decoding them. No state is
 * kept between calls.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace tandrel::platform {

// The index must be below bytes.size(), since the lead byte is read before any bounds check; the
// loops below ensure it.
std::optional<Utf8Character> decode_utf8_at(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return Utf8Character{lead, 1};
  std::size_t length;
  // The range of the second byte excludes overlong forms (E0, F0), the
  // surrogates (ED) and values above U+10FFFF (F4).
  std::uint8_t low = 0x80, high = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fall through to nullopt, as do stray
  // continuation bytes and F5 to FF.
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
    return std::nullopt;
  }
  // A sequence cut off by the end of the input is malformed; this must precede the reads of the
  // later bytes.
  if (i + length > bytes.size()) return std::nullopt;
  if (byte(i + 1) < low || byte(i + 1) > high) return std::nullopt;
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
  // gives 0x2, then 0x82, then 0x20AC.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if (k >= 2 && !is_utf8_continuation(bytes[i + k])) return std::nullopt;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  return Utf8Character{code, length};
}

namespace {

// Where the run of ASCII bytes that begins at i ends: most text is ASCII,
// and a run is taken whole rather than character by character.
std::size_t ascii_run_end(std::string_view bytes, std::size_t i) {
  while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    i = ascii_run_end(bytes, i);
    // The run may have reached the end, where the decoder has no byte to read.
    if (i == bytes.size()) break;
    const std::optional<Utf8Character> character = decode_utf8_at(bytes, i);
    if (!character) return false;
    i += character->length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t end = ascii_run_end(bytes, i); end > i) {
      text.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    if (const std::optional<Utf8Character> character = decode_utf8_at(bytes, i)) {
      text.append(bytes.substr(i, character->length));
      i += character->length;
    } else {
      text += "\xEF\xBF\xBD";
      // Only one byte is skipped, so that valid text right after a broken sequence survives: E2 82
      // 41 becomes two U+FFFD and "A".
      ++i;
    }
  }
  return text;
}

std::u16string to_utf16(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::optional<Utf8Character> character = decode_utf8_at(bytes, i);
    char32_t code = character ? character->code_point : U'\uFFFD';
    i += character ? character->length : 1;
    if (code < 0x10000) {
      text.push_back(static_cast<char16_t>(code));
    } else {
      // U+1F600 leaves 0xF600, whose upper ten bits 0x3D and lower ten 0x200 give D83D DE00.
      code -= 0x10000;
      text.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    }
  }
  return text;
}

std::string from_utf16(std::u16string_view units) {
  std::string text;
  text.reserve(units.size());
  const auto append = [&](char32_t code) {
    if (code < 0x80) {
      text.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (code >> 6)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      text.push_back(static_cast<char>(0xE0 | (code >> 12)));
      text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xF0 | (code >> 18)));
      text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // The low surrogate was consumed with the high one.
      ++i;
    } else {
      append(unit);
    }
  }
  return text;
}

}  // namespace tandrel::platform
