/*
 * Calls the handler directly on the calling thread and drops its result.
 */
#include "support/raise_interrupt.h"

#include <windows.h>

#include "platform/windows/console_control.h"

namespace tandrel::testing {

void raise_interrupt() { (void)platform::console_control::handle(CTRL_C_EVENT); }

}  // namespace tandrel::testing
