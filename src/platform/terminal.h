// The terminal that standard output is shown on, when it is one.
#pragma once

#include <cstddef>
#include <optional>

namespace tandrel::platform {

// The width of standard output's terminal in columns; nullopt when standard
// output is not a terminal or the width is unknown.
std::optional<std::size_t> terminal_columns();

// Whether standard error is a terminal (a console on Windows).
bool standard_error_is_terminal();

}  // namespace tandrel::platform
