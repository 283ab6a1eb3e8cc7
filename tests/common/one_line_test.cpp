#include "common/base/one_line.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

// One text with every kind of byte that the forms treat differently: a line
// feed, a carriage return, a tab, another control character, DEL, a quote, a
// backslash and a non-ASCII letter.
constexpr std::string_view kMixed = "a\nb\rc\td\x01" "e\x7F" "f\"g\\h\xC3\xA9";

TEST(OneLine, EachFormShowsControlCharactersItsOwnWay) {
  const struct {
    OneLine form;
    std::string_view shown;
  } cases[] = {
      {OneLine::console, "a\\nb\\rc\\td\\x01e\\x7Ff\"g\\h\xC3\xA9"},
      {OneLine::listing, "a\\nb\rc\\td\x01" "e\x7F" "f\"g\\\\h\xC3\xA9"},
      {OneLine::quoted, "\"a\\nb\\rc\\td\\u{1}e\x7F" "f\\\"g\\\\h\xC3\xA9\""},
      {OneLine::cell, "a b c d e\x7F" "f\"g\\h\xC3\xA9"},
  };
  for (const auto& [form, shown] : cases) {
    EXPECT_EQ(one_line(kMixed, form), shown) << static_cast<int>(form);
  }
}

TEST(OneLine, EmptyText) {
  EXPECT_EQ(one_line("", OneLine::console), "");
  EXPECT_EQ(one_line("", OneLine::quoted), "\"\"");
}

}  // namespace
}  // namespace tandrel
