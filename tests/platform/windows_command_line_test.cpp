/*
 * Checks the two UTF-16 buffers that starting a Windows process needs: the quoted command line and
 * the environment block. Expected values are spelled out in full, with their closing NULs, because
 * those belong to the returned strings.
 */
#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

namespace tandrel::platform {
namespace {

// Tests write the expected UTF-16 as UTF-8 text; ASCII-only cases compare
// unit by unit.
std::u16string ascii16(std::string_view text) {
  // Widens each char to one unit, which is right only for ASCII.
  return std::u16string(text.begin(), text.end());
}

TEST(BuildCommandLine, QuotesEachArgumentForTheStandardParser) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Backslashes are doubled only before a quote, including the closing one: a single trailing
  // backslash becomes two, or it would escape the closing quote. In a\"b the backslash becomes two
  // and the quote adds its own, making three.
  const Case cases[] = {
      {{}, R"("C:\vesk.exe")"},
      {{"poll", "alpha", "listen"}, R"("C:\vesk.exe" "poll" "alpha" "listen")"},
      {{""}, R"("C:\vesk.exe" "")"},
      {{"two words"}, R"("C:\vesk.exe" "two words")"},
      {{R"(say "hi")"}, R"("C:\vesk.exe" "say \"hi\"")"},
      {{R"(trail\)"}, R"("C:\vesk.exe" "trail\\")"},
      {{R"(trail\\)"}, R"("C:\vesk.exe" "trail\\\\")"},
      {{R"(a\"b)"}, R"("C:\vesk.exe" "a\\\"b")"},
      {{R"(a\\b\c)"}, R"("C:\vesk.exe" "a\\b\c")"},  // backslashes not before a quote stay single
      {{R"(")"}, R"("C:\vesk.exe" "\"")"},
  };
  for (const Case& c : cases) {
    const std::u16string line = build_command_line(R"(C:\vesk.exe)", c.args);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), u'\0');
    EXPECT_EQ(line.substr(0, line.size() - 1), ascii16(c.expected)) << c.expected;
  }
}

TEST(BuildCommandLine, ConvertsToUtf16AndReplacesInvalidBytes) {
  EXPECT_EQ(build_command_line("p", {"caf\xC3\xA9", "\xF0\x9F\x98\x80", "bad\xFF"}),
            std::u16string(u"\"p\" \"caf\u00E9\" \"\U0001F600\" \"bad\uFFFD\"") + u'\0');
}

TEST(BuildEnvironmentBlock, PairsInOrderWithDoubleNulEnd) {
  EXPECT_FALSE(build_environment_block({}).has_value());
  // The explicit length keeps the NULs inside the literal: 4 units for Z=1, 3 for A= and 14 for
  // PATH= with its value, then two NULs, making 23. Z stays ahead of A, so the pairs are not
  // sorted.
  EXPECT_EQ(build_environment_block({{"Z", "1"}, {"A", ""}, {"PATH", "C:\\x;D:\\y"}}),
            std::u16string(u"Z=1\0A=\0PATH=C:\\x;D:\\y\0\0", 23));
  EXPECT_EQ(build_environment_block({{"N", "\xC3\xA9"}}), std::u16string(u"N=\u00E9\0\0", 5));
}

}  // namespace
}  // namespace tandrel::platform
