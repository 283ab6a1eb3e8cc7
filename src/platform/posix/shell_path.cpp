/*
 * Returns what path_to_utf8 makes of the path, with nothing added.
 */
#include "platform/shell_path.h"

#include "platform/path_text.h"

namespace tandrel::platform {

std::string shell_path_text(const std::filesystem::path& path) { return path_to_utf8(path); }

}  // namespace tandrel::platform
