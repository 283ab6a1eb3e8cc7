// Processes: our own id and executable, liveness of others.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tandrel::platform {

std::uint32_t current_pid();

// Whether a process with this id exists (even one we may not signal). Id 0 and
// ids of no process are not alive.
bool process_alive(std::uint32_t pid);

// The path of the running executable, when the system tells it.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace tandrel::platform
