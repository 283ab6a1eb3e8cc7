// The version of the vesk that last started a listener on a perch, as its
// version file tells it (written at the listener's start): for the status
// table, and for the bridge's presence, which tells the other machines.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tandrel {

// The file's first line, each control character a space, without trailing
// spaces; nullopt when the file cannot be read or says nothing.
std::optional<std::string> perch_version(const std::filesystem::path& perch);

}  // namespace tandrel
