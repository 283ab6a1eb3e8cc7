/*
 * Raises SIGINT in the calling thread, where an unblocked handler finishes before the return.
 */
#include "support/raise_interrupt.h"

#include <signal.h>

namespace tandrel::testing {

void raise_interrupt() { ::raise(SIGINT); }

}  // namespace tandrel::testing
