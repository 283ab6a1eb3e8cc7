// Test support: ends another process at once, as a crash or a task manager
// would, with one exit status on every OS.
#pragma once

#include <cstdint>

namespace tandrel::testing {

// The exit status a killed process reports: 128 + SIGKILL on POSIX, and the
// same code given to TerminateProcess on Windows.
inline constexpr int kKilledStatus = 137;

// Ends the process with this id at once; false when it could not.
bool kill_process(std::uint32_t pid);

}  // namespace tandrel::testing
