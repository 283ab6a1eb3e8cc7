// A shell command line read as bash would run it, when it is nothing but one
// simple command of plain words: what the permission hook needs to be sure
// that a command the model wants to run is exactly the program and the
// arguments it appears to be.
//
// A plain command has words separated by spaces or tabs. A word is made of
// letters, digits, `-_./:@%+=,` and other UTF-8 characters, backslash escapes
// of printable ASCII characters, single-quoted text and double-quoted text
// holding no `$` or backquote. Anything else makes the line not plain: an
// operator or separator (`;`, `&`, `|`, a newline), a redirection (`<`, `>`),
// an expansion or substitution (`$`, backquotes, `~`, `{`, `}`, globs `*?[]`,
// a history `!`), parentheses, a comment `#`, `^`, a control character,
// an unterminated quote, a line continuation, bytes that are not UTF-8.
// Quotes may hold newlines and tabs (a message of several lines), nothing
// else below a space.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// The words of the command after quote removal, as the program would get
// them in its argv; nullopt when the line is not one plain command or holds
// no word.
std::optional<std::vector<std::string>> plain_command_words(std::string_view line);

}  // namespace tandrel
