#include "common/home_view.h"

#include "common/file_meta.h"
#include "common/home.h"

namespace tandrel {

std::optional<std::filesystem::path> existing_home() {
  auto choice = choose_home(read_home_environment());
  if (!choice || !metadata_readable(choice->path)) return std::nullopt;
  return std::move(choice->path);
}

std::filesystem::path veskery_in(const std::filesystem::path& home) { return home / "veskery"; }

std::filesystem::path pulse_file_in(const std::filesystem::path& home, const std::string& id) {
  return home / "pulses" / (id + ".json");
}

std::filesystem::path record_file_in(const std::filesystem::path& perch) { return perch / "info.json"; }

std::filesystem::path ready_file_in(const std::filesystem::path& perch) { return perch / "ready"; }

std::filesystem::path inbox_dir_in(const std::filesystem::path& perch) { return perch / "inbox"; }

std::filesystem::path nested_dir_in(const std::filesystem::path& perch) { return perch / "nested"; }

}  // namespace tandrel
