/*
 * One pattern finds message ids both for removing them from text and for listing them in order.
 */
#include "support/message_ids.h"

#include <regex>

namespace tandrel::testing {
namespace {

const std::regex& id_pattern() {
  static const std::regex pattern(R"re(( id="([0-9a-hjkmnp-tv-z]{7})")|((^|\n)message ([0-9a-hjkmnp-tv-z]{7}) ))re");
  return pattern;
}

}  // namespace

std::string without_message_ids(std::string_view text) {
  // Group 4 is the newline before "message", put back so lines stay apart: "a\nmessage 0123abc hi"
  // becomes "a\nhi".
  return std::regex_replace(std::string(text), id_pattern(), "$4");
}

std::vector<std::string> message_ids_in(std::string_view text) {
  std::vector<std::string> ids;
  const std::string copy(text);
  for (auto it = std::sregex_iterator(copy.begin(), copy.end(), id_pattern()); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[2].matched ? (*it)[2].str() : (*it)[5].str());
  }
  return ids;
}

}  // namespace tandrel::testing
