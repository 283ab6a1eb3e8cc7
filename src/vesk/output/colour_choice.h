// Whether what vesk writes is coloured. A listener's console lines:
// "--color=always|never|auto" when given, else off when NO_COLOR is set to
// any non-empty text (no-color.org), else on, as it always was, so that
// nothing that reads the lines today changes. What the other commands write
// (the status table, their faults): always or never when given, else only on
// a terminal and while NO_COLOR is not set. auto colours only a terminal.
// Pure: the values are arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

bool colour_wanted(const std::optional<std::string>& choice, const std::optional<std::string>& no_color,
                   bool standard_error_is_terminal);

bool command_colour_wanted(const std::optional<std::string>& choice, const std::optional<std::string>& no_color,
                           bool terminal);

// The choice for a command's own output, made once when its arguments are
// read (off until then).
void set_command_colour(bool on);
bool command_colour();

// text between the escape of an SGR colour ("32", "1;31") and the reset,
// when command_colour() is on; text as it is otherwise.
std::string coloured(std::string_view sgr, std::string_view text);

}  // namespace tandrel
