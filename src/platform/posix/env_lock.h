// The lock that guards the process environment inside the POSIX layer. Any
// C library call that reads the environment behind our back (tzset reads TZ)
// holds it shared, so a set_env on another thread cannot race the read.
#pragma once

#include <shared_mutex>

namespace tandrel::platform::posix {

std::shared_mutex& env_mutex();

}  // namespace tandrel::platform::posix
