// The console interrupt: on POSIX, SIGINT and SIGTERM (how terminals and
// service managers ask a process to stop); on Windows, Ctrl-C and Ctrl-Break,
// and the closing of the console, logoff and shutdown, after which the
// system ends the process within seconds: those wait until every subscriber
// has released its subscription (a listener, once its orderly end is done).
//
// A first interrupt asks whoever subscribed (running listeners) to stop. An
// interrupt that finds no subscriber, and any interrupt after the first one,
// ends the process the way the signal ends it by default, so Ctrl-C always
// works: after the listeners of a process have ended, while one of them does
// not stop, or in a process that runs listeners on threads of its own.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/reset_on_move.h"

namespace tandrel::platform {

// Keeps an action subscribed to the interrupt while it lives. Move-only; a
// moved-from or default subscription holds nothing.
class InterruptSubscription final {
 public:
  InterruptSubscription() = default;
  InterruptSubscription(InterruptSubscription&&) noexcept = default;
  InterruptSubscription& operator=(InterruptSubscription&& other) noexcept { return assign_by_move(*this, std::move(other)); }
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;
  // Once this returns, the action is not running and never runs again.
  ~InterruptSubscription();

  bool active() const { return id_ != 0; }

 private:
  friend InterruptSubscription subscribe_to_interrupt(std::function<void()> action);
  explicit InterruptSubscription(std::uint64_t id) : id_(id) {}
  void release();

  ResetOnMove<std::uint64_t> id_;
};

// Subscribes action to the first interrupt, installing the process's handler
// when it is not installed yet. The action runs on a thread of its own (never
// in signal context), at most once; it must be short and must not subscribe
// or release a subscription. Returns an inactive subscription when the system
// refuses the handler.
[[nodiscard]] InterruptSubscription subscribe_to_interrupt(std::function<void()> action);

// Makes a write to a closed pipe or socket fail with an error instead of
// ending the process (POSIX SIGPIPE). For the vesk executable's main.
void ignore_broken_pipe();

}  // namespace tandrel::platform
