/*
 * Checks the UTF-8 helpers against fixed byte strings: validating a whole string, repairing bad
 * bytes, decoding one character at an offset, and converting to UTF-16. Input outside ASCII is
 * written as byte escapes, so the encoding of the source file cannot change what is tested.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace tandrel::platform {
namespace {

TEST(Utf8, ValidityOfSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x9C\x93", true},          // U+2713
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xC3", false},                 // truncated
      {"\xC0\xAF", false},             // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xFF", false},
      {"\x80", false},                 // stray continuation byte
      {"\xE2\x9C", false},             // truncated three-byte form
      {"\xE2\x28\xA1", false},         // third byte not a continuation
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyConversionReplacesEachBadByte) {
  // The literal is split because a hex escape swallows every hex digit after it, and b is one. EF
  // BF BD is U+FFFD, the replacement character.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Utf8, DecodesEachLengthAtItsBoundaries) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
  };
  // Most rows sit at the edge of a length: 0x7FF is the last two-byte value and 0x800 the first
  // three-byte one. NUL needs the counted constructor, since a plain literal would give an empty
  // string.
  const Case cases[] = {
      {std::string(1, '\0'), 0, 1}, {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},     {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3}, {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3}, {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
  };
  for (const Case& c : cases) {
    // Trailing bytes are not part of the character.
    const auto character = decode_utf8_at(c.bytes + "z", 0);
    ASSERT_TRUE(character.has_value()) << c.bytes;
    EXPECT_EQ(character->code_point, c.code_point);
    EXPECT_EQ(character->length, c.length);
  }
  EXPECT_EQ(decode_utf8_at("a\xC3\xA9", 1)->code_point, U'\u00E9');
}

TEST(Utf8, Utf16PairsAboveTheBasicPlaneAndReplacesBadBytes) {
  // The cut-off E2 9C yields one U+FFFD per byte, which with FF makes three.
  EXPECT_EQ(to_utf16("a\xC3\xA9\xF0\x9F\x98\x80\xFF\xE2\x9C"), u"a\u00E9\U0001F600\uFFFD\uFFFD\uFFFD");
}

}  // namespace
}  // namespace tandrel::platform
