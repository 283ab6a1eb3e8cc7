/*
 * Cuts a perch's version file down to one trimmed line; without a newline the whole text counts,
 * and an unreadable file or blank line gives nullopt.
 */
#include "common/records/perch_version.h"

#include "common/base/one_line.h"
#include "common/layout/layout.h"
#include "platform/files.h"

namespace tandrel {

std::optional<std::string> perch_version(const std::filesystem::path& perch) {
  const auto text = platform::read_file(version_file_of(perch));
  if (!text) return std::nullopt;
  const std::string line = one_line(text->substr(0, text->find('\n')), OneLine::cell);
  const auto end = line.find_last_not_of(' ');
  if (end == std::string::npos) return std::nullopt;
  return line.substr(0, end + 1);
}

}  // namespace tandrel
