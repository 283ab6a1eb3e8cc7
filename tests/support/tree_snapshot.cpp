/*
 * Walks a directory tree into a sorted map, so two calls around an operation can be compared with
 * ==. The first form holds content alone, the second adds what entry_state tells of each entry.
 */
#include "support/tree_snapshot.h"

#include "support/entry_state.h"
#include "support/temp_dir.h"

namespace tandrel::testing {

std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  // The error_code forms end the walk at the first error instead of throwing, which is also how an
  // absent root gives an empty map.
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = std::filesystem::relative(it->path(), root).generic_string();
    entries[name] = it->is_directory() ? "<dir>" : read_text(it->path());
  }
  return entries;
}

std::map<std::string, std::string> tree_state(const std::filesystem::path& root) {
  std::map<std::string, std::string> state;
  const auto record = [&](const std::filesystem::path& path) {
    std::string& entry = state[std::filesystem::relative(path, root).generic_string()];
    const auto found = entry_state(path);
    if (!found) {
      // An absent root therefore gives one "<gone>" entry here, where tree_snapshot gives none.
      entry = "<gone>";
      return;
    }
    entry = found->text;
    // Only regular files are opened, so a link is not read through and a pipe cannot block the
    // walk.
    if (found->regular_file) entry += " " + read_text(path);
  };
  // The iterator yields only what lies below the root, so the root is recorded separately, under
  // the name ".".
  record(root);
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    record(it->path());
  }
  return state;
}

}  // namespace tandrel::testing
