/*
 * Ranks known names by their edit distance to a mistyped one. closest_matches measures each
 * candidate with edit_distance, drops those beyond a bound that grows with the name, and sorts the
 * rest.
 */
#include "common/base/closest_match.h"

#include <algorithm>

namespace tandrel {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance from the first i characters of a to the first j of b.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one edit: "ab" to "ba" gives 1, where two replacements would
      // give 2.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::vector<std::string> closest_matches(std::string_view name, const std::vector<std::string>& candidates,
                                         std::size_t most) {
  // A name of 2 characters allows 1 edit, one of 7 allows 2.
  const std::size_t bound = std::max<std::size_t>(1, name.size() / 3);
  std::vector<std::pair<std::size_t, std::size_t>> near;  // distance, index
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i] == name) continue;
    const std::size_t distance = edit_distance(name, candidates[i]);
    if (distance <= bound) near.emplace_back(distance, i);
  }
  // Pairs compare by distance, then index, which keeps candidate order among equals.
  std::sort(near.begin(), near.end());
  std::vector<std::string> found;
  for (const auto& [distance, index] : near) {
    if (found.size() == most) break;
    // Repeated candidates are dropped here, so they take no place in the count.
    if (std::find(found.begin(), found.end(), candidates[index]) == found.end()) found.push_back(candidates[index]);
  }
  return found;
}

}  // namespace tandrel
