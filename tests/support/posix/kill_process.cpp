/*
 * Sends SIGKILL, which a process can neither catch nor ignore.
 */
#include "support/kill_process.h"

#include <signal.h>

namespace tandrel::testing {

bool kill_process(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

}  // namespace tandrel::testing
