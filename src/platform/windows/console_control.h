// The Windows console control handler, named so that tests can call it as
// the system does (Wine cannot send a console its own events). Internal to
// src/platform/windows/ and its tests; the interface is platform/interrupt.h.
#pragma once

#include <chrono>
#include <cstdint>

namespace tandrel::platform::console_control {

// How long a close, logoff or shutdown waits for the subscribers' orderly
// end: the system ends the process about 5 s after such an event whatever
// the handler does.
inline constexpr std::chrono::milliseconds kEndBudget{4500};

// Handles one console control event (a CTRL_*_EVENT value); true when it is
// handled here, false to pass it on to the default handler, which ends the
// process at once.
//   - Ctrl-C and Ctrl-Break are the interrupt: the first one asks the
//     subscribers to stop; one without subscriber, or any after the first,
//     is passed on.
//   - Closing the console, logoff and shutdown end the process once the
//     handler returns, so the handler asks the subscribers to stop (when no
//     interrupt did so before) and returns only when every subscriber has
//     ended and released its subscription, or after end_budget.
bool handle(std::uint32_t event, std::chrono::milliseconds end_budget = kEndBudget);

}  // namespace tandrel::platform::console_control
