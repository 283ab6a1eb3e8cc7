// "Did you mean": the known names closest to one that is not known, for the
// hints of commands, options and ids.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// Edits (insert, delete, replace, swap of neighbours) from a to b, ASCII
// case ignored.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidates nearest to name, at most a few edits away (a third of its
// length, and at least one), nearest first and in the candidates' order
// among equals; at most `most` of them. Empty when none is close.
std::vector<std::string> closest_matches(std::string_view name, const std::vector<std::string>& candidates,
                                         std::size_t most = 3);

}  // namespace tandrel
