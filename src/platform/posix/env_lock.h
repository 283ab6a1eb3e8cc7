// The lock that guards the process environment inside the POSIX layer. Any
// C library call that reads the environment behind our back holds it shared
// (tzset, which also writes its own state, holds it alone), so a set_env on
// another thread cannot race the read.
#pragma once

#include <shared_mutex>

namespace tandrel::platform::posix {

std::shared_mutex& env_mutex();

}  // namespace tandrel::platform::posix
