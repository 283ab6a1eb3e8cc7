/*
 * Checks UTF-8 validation on well-formed and malformed byte sequences, and the repair that makes
 * text valid.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace tandrel {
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
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyConversionReplacesEachBadByte) {
  // The bad byte becomes EF BF BD, which is U+FFFD. The literals are split because b is a hex
  // digit and would otherwise join the \xFF escape.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace tandrel
