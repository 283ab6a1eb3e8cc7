#include "support/tree_snapshot.h"

#include "support/temp_dir.h"

namespace tandrel::testing {

std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = std::filesystem::relative(it->path(), root).generic_string();
    entries[name] = it->is_directory() ? "<dir>" : read_text(it->path());
  }
  return entries;
}

}  // namespace tandrel::testing
