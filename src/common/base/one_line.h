// Keeping a text that comes from outside (a message, a sender, an error, a
// path) on the one line it is shown in: each place shows control characters
// in the form its readers expect.
#pragma once

#include <string>
#include <string_view>

namespace tandrel {

enum class OneLine {
  console,  // \n, \r and \t; other control characters and DEL as \xNN
  listing,  // \n, \t and the backslash itself (tab-separated listings); the rest as it is
  quoted,   // in double quotes: \", \\, \n, \r, \t, other control characters as \u{hex}
  cell,     // every control character becomes a space (table cells)
};

std::string one_line(std::string_view text, OneLine form);

}  // namespace tandrel
