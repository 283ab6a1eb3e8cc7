// Whether the listener's console lines are coloured: "--color=always|never|
// auto" when given, else off when NO_COLOR is set to any non-empty text
// (no-color.org), else on, as it always was, so that nothing that reads the
// lines today changes. auto colours only a terminal. Pure: the values are
// arguments.
#pragma once

#include <optional>
#include <string>

namespace tandrel {

bool colour_wanted(const std::optional<std::string>& choice, const std::optional<std::string>& no_color,
                   bool standard_error_is_terminal);

}  // namespace tandrel
