/*
 * Reads, changes and lists the process environment under one shared lock: lookups and listings
 * take it shared, changes take it alone. Values leave as copies made while the lock is held, so no
 * caller keeps a pointer that a later change could invalidate.
 */
#include "platform/env.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/posix/env_lock.h"

extern char** environ;

namespace tandrel::platform {

// getenv and setenv are not safe against each other; every access of this
// layer takes this lock.
std::shared_mutex& posix::env_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

using posix::env_mutex;

std::optional<std::string> get_env(const std::string& name) {
  std::shared_lock lock(env_mutex());
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set_env(const std::string& name, const std::string& value) {
  std::unique_lock lock(env_mutex());
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unset_env(const std::string& name) {
  std::unique_lock lock(env_mutex());
  return ::unsetenv(name.c_str()) == 0;
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::shared_lock lock(env_mutex());
  std::vector<std::pair<std::string, std::string>> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    // Only the first equals sign splits, so "A=b=c" gives the name "A" and the value "b=c". An
    // entry without one is kept with an empty value.
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr) {
      variables.emplace_back(text, "");
    } else {
      variables.emplace_back(std::string(text, equals), std::string(equals + 1));
    }
  }
  return variables;
}

}  // namespace tandrel::platform
