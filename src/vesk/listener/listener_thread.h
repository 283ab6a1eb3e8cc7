// The boundary between a listener and the thread that runs it: a fatal fault
// ends the listener (reported on standard error) and never the process.
#pragma once

#include "vesk/listener/exit_status.h"
#include "vesk/listener/poll_loop.h"

namespace tandrel {

// Runs the listener and returns the status its process should end with: the
// listener's own status, 0 when a one-shot listener returned, or
// kListenerFaultStatus after a fault, which is reported on standard error.
int run_listener_guarded(const PollOptions& options);

}  // namespace tandrel
