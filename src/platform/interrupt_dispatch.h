// What every OS's interrupt handler shares: the subscribed actions and the
// rule that only the first interrupt is delivered to them. Internal to the
// OS layer; the interface is platform/interrupt.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tandrel::platform::interrupt_dispatch {

// Adds an action; returns its id (never 0).
std::uint64_t add(std::function<void()> action);

// Removes an action; waits for it if it is running. Unknown ids are ignored.
void remove(std::uint64_t id);

// Whether an interrupt now would be delivered: there is a subscriber and no
// interrupt was delivered before. Lock-free, so safe in signal context.
bool would_deliver() noexcept;

// Delivers an interrupt: when it would be delivered, runs every action once
// and returns true; otherwise returns false and the caller ends the process.
bool deliver();

// Waits until no action is subscribed any more (every subscriber has ended
// and released its subscription), or until the deadline; whether none is.
bool wait_until_unsubscribed(std::chrono::steady_clock::time_point deadline);

}  // namespace tandrel::platform::interrupt_dispatch
