/*
 * Rewrites a Windows path in the form POSIX-style shells on Windows take: C:\work\a.txt becomes
 * /c/work/a.txt.
 */
#include "platform/shell_path.h"

#include <algorithm>
#include <cctype>

#include "platform/path_text.h"

namespace tandrel::platform {

std::string shell_path_text(const std::filesystem::path& path) {
  std::string text = path_to_utf8(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  // A long-path prefix means nothing to the shell.
  if (text.starts_with("//?/")) text.erase(0, 4);
  // The prefix is gone by now, so \\?\C:\x arrives as C:/x and becomes /c/x.
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
    const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    text = std::string("/") + drive + text.substr(2);
  }
  return text;
}

}  // namespace tandrel::platform
