// Process environment. Nothing is cached: every call reads the current value.
// Reads and writes go through one process-wide lock, so a writer never races
// a reader of this layer.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::platform {

// The raw value of a variable, or nullopt when it is unset.
std::optional<std::string> get_env(const std::string& name);

// Sets a variable, replacing any value. Returns false when the system refuses
// (for example a name with "=" in it).
bool set_env(const std::string& name, const std::string& value);

// Removes a variable. Returns false when the system refuses.
bool unset_env(const std::string& name);

// Every variable as (name, value), in the order the system keeps them.
std::vector<std::pair<std::string, std::string>> environment();

}  // namespace tandrel::platform
