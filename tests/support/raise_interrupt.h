// Test support: the console interrupt (Ctrl-C) as the system brings it to
// this process: SIGINT on POSIX, the console control handler called with
// CTRL_C_EVENT on Windows (which cannot send a console its own event under
// Wine).
#pragma once

namespace tandrel::testing {

void raise_interrupt();

}  // namespace tandrel::testing
