// The home's layout as seen by the commands that only look: the same paths as
// home.h and perch_path.h, resolved without creating anything. The file and
// directory names these readers need are kept here together.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tandrel {

// The home chosen from the environment, when an entry exists there; nullopt
// when it does not exist or no home can be chosen.
std::optional<std::filesystem::path> existing_home();

std::filesystem::path veskery_in(const std::filesystem::path& home);
std::filesystem::path pulse_file_in(const std::filesystem::path& home, const std::string& id);
std::filesystem::path record_file_in(const std::filesystem::path& perch);
std::filesystem::path ready_file_in(const std::filesystem::path& perch);
std::filesystem::path inbox_dir_in(const std::filesystem::path& perch);
// The directory of a perch that holds the perches nested in it.
std::filesystem::path nested_dir_in(const std::filesystem::path& perch);

}  // namespace tandrel
