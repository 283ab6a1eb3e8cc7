// Colour escapes left out for a console that would show them as text.
#include <gtest/gtest.h>

#include "common/base/output.h"

namespace tandrel {
namespace {

TEST(WithoutEscapes, LeavesOutEscapeSequencesOnly) {
  struct Case {
    std::string text;
    std::string plain;
  };
  const Case cases[] = {
      {"\x1b[36m✔ READY:a (tandrel v1)\x1b[0m\n", "✔ READY:a (tandrel v1)\n"},
      {"\x1b[1;31mred\x1b[m and \x1b[38;5;208mmore", "red and more"},
      {"no escapes, ünïcode € and [brackets]m", "no escapes, ünïcode € and [brackets]m"},
      {"\x1b" "cafter a reset", "after a reset"},
      {"cut short \x1b[36", "cut short "},
      {"lone at the end \x1b", "lone at the end "},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(without_escapes(c.text), c.plain) << c.text;
}

}  // namespace
}  // namespace tandrel
