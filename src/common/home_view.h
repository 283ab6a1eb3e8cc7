// The home as seen by the commands that only look: resolved without creating
// anything. Paths inside it come from layout.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tandrel {

// The home chosen from the environment, when an entry exists there; nullopt
// when it does not exist or no home can be chosen. A home, veskery or pulses
// directory that is not private raises FatalError (home_privacy.h) before
// anything in it is read.
std::optional<std::filesystem::path> existing_home();

}  // namespace tandrel
