/*
 * Chooses the home by the same rules as resolve_home, but gives nullopt where that would create
 * the directory.
 */
#include "common/home_view.h"

#include "common/file_meta.h"
#include "common/home.h"
#include "common/home_privacy.h"

namespace tandrel {

std::optional<std::filesystem::path> existing_home() {
  auto choice = choose_home(read_home_environment());
  if (!choice || !metadata_readable(choice->path)) return std::nullopt;
  require_private_home(choice->path);
  return std::move(choice->path);
}

}  // namespace tandrel
