/*
 * Checks that plain_command_words splits a line into the words bash would pass, and gives no
 * result when the line holds more than plain words and quoting. One table pairs accepted lines
 * with their exact words; the other lists lines refused as a whole, rather than cut off before the
 * offending part. Quoting often decides between the two: a semicolon in single quotes is text, a
 * bare one refuses the line.
 */
#include "vesk/session/plain_command.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using Words = std::vector<std::string>;

TEST(PlainCommand, WordsAreWhatBashWouldPass) {
  // Adjacent pieces join, so 'we'"b" gives web, while '' on its own still counts as an empty word.
  // In double quotes a backslash goes only before a quote, backslash, dollar or backtick; \n stays
  // two characters. An exclamation mark passes when a space or the closing quote follows it.
  const struct {
    const char* line;
    Words words;
  } cases[] = {
      {"vesk send web hello", {"vesk", "send", "web", "hello"}},
      {"  vesk\tstatus  ", {"vesk", "status"}},
      {"vesk send web 'it works; really | && $(no) `no` > x'", {"vesk", "send", "web", "it works; really | && $(no) `no` > x"}},
      {R"(vesk send web "say \"hi\" \\ \$ \` and a \n stays")", {"vesk", "send", "web", R"(say "hi" \ $ ` and a \n stays)"}},
      {R"(vesk send web it\'s\ fine)", {"vesk", "send", "web", "it's fine"}},
      {R"(vesk send 'we'"b" a'')", {"vesk", "send", "web", "a"}},
      {"vesk send web ''", {"vesk", "send", "web", ""}},
      {"vesk send web 'two\nlines\tand a tab'", {"vesk", "send", "web", "two\nlines\tand a tab"}},
      {"vesk send web \"done! ok!\"", {"vesk", "send", "web", "done! ok!"}},
      {"vesk alarm +25m check --from=api-2 a,b:c@d%e", {"vesk", "alarm", "+25m", "check", "--from=api-2", "a,b:c@d%e"}},
      {"vesk send web héllo 'ünï €'", {"vesk", "send", "web", "héllo", "ünï €"}},
      {"'/opt/tandrel/vesk' send web x", {"/opt/tandrel/vesk", "send", "web", "x"}},
  };
  for (const auto& c : cases) {
    const auto words = plain_command_words(c.line);
    // Leaves the test on a refused line, since the next check dereferences the result.
    ASSERT_TRUE(words) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
}

TEST(PlainCommand, AnythingThatCouldChangeWhatRunsIsRefused) {
  // Quotes do not excuse everything: dollar and backtick still expand inside double quotes, and
  // bell or invalid UTF-8 is refused even in single quotes, where newline and tab pass. A blank
  // line has no words and is refused too.
  for (const char* line : {
           "vesk send a b && rm x",
           "vesk send a b || rm x",
           "vesk send a \"$(cat f)\"",
           "vesk send a $(cat f)",
           "vesk send a `cat f`",
           "vesk send a \"`cat f`\"",
           "vesk send a $HOME",
           "vesk send a \"$HOME\"",
           "vesk send a ${X}",
           "vesk send a $'\\x41'",
           "vesk; ls",
           "vesk send a 'x' ; rm y",
           "vesk send a 'x';rm y",
           "vesk send a b\nrm x",
           "vesk send a b\rrm x",
           "vesk send a b > out",
           "vesk send a b >> out",
           "vesk send a b < in",
           "vesk send a b 2>&1",
           "vesk send a <<EOF",
           "vesk send a b | sh",
           "vesk send a b & rm x",
           "vesk send a b &",
           "(vesk send a b)",
           "{ vesk send a b; }",
           "vesk send a *",
           "vesk send a ?",
           "vesk send a [ab]",
           "vesk send a {x,y}",
           "vesk send a ~",
           "vesk send a ~root/x",
           "vesk send a b # hidden",
           "vesk send a !!",
           "vesk send a \"!!\"",
           "vesk send a \"!-1\"",
           "! vesk send a b",
           "vesk send a ^x",
           "vesk send a 'unterminated",
           "vesk send a \"unterminated",
           "vesk send a trailing\\",
           "vesk send a \\\nb",
           "vesk send a \"x\\\ny\"",
           "vesk send a 'bell\a'",
           "vesk send a \"esc\x1b[2J\"",
           "vesk send a \x7f",
           "vesk send a 'not utf-8 \xff'",
           "",
           "   ",
       }) {
    // These C strings end at their first NUL, so the NUL case after the loop gives its length
    // instead: 13 characters, the NUL and rm make 16.
    EXPECT_FALSE(plain_command_words(line)) << line;
  }
  // A NUL is no plain character either.
  EXPECT_FALSE(plain_command_words(std::string_view("vesk send a b\0rm", 16)));
}

}  // namespace
}  // namespace tandrel
