// Reading configuration from the environment. Nothing is cached.
#pragma once

#include <optional>
#include <string>

namespace tandrel {

// The value of a variable when it is set and valid Unicode (an empty value
// counts); nullopt when unset or not valid UTF-8.
std::optional<std::string> env_text(const std::string& name);

}  // namespace tandrel
