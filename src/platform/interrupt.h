// The console interrupt: on POSIX, SIGINT and SIGTERM (how terminals and
// service managers ask a process to stop). One handler per process.
#pragma once

#include <functional>

namespace tandrel::platform {

// Installs the process's interrupt handler: on every interrupt, action runs on
// a thread of its own (never in signal context). Returns false, installing
// nothing, when a handler is already installed in this process or the system
// refuses.
bool install_interrupt_handler(std::function<void()> action);

}  // namespace tandrel::platform

namespace tandrel::platform {

// Makes a write to a closed pipe or socket fail with an error instead of
// ending the process (POSIX SIGPIPE). For the vesk executable's main.
void ignore_broken_pipe();

}  // namespace tandrel::platform
