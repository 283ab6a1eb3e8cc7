#include "platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/interrupt_dispatch.h"

namespace tandrel::platform {
namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM};

// The signal handler only writes the signal number to this pipe; a dedicated
// thread reads it and runs the actions outside signal context.
int wake_pipe[2] = {-1, -1};

// Ends the process as the signal does by default. Async-signal-safe. Inside
// the handler the signal is blocked, so it arrives as soon as the handler
// returns; on any other thread it arrives at once.
void end_with_signal(int signal_number) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
}

extern "C" void on_interrupt_signal(int signal_number) {
  // Deciding here, not on the thread, keeps a second Ctrl-C working even
  // while the first one's actions have not finished.
  if (!interrupt_dispatch::would_deliver()) {
    end_with_signal(signal_number);
    return;
  }
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  if (::write(wake_pipe[1], &byte, 1) != 1) end_with_signal(signal_number);
  errno = saved;
}

void run_interrupt_thread() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(wake_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // The subscribers may have gone, or another interrupt was delivered,
    // since the handler looked.
    if (!interrupt_dispatch::deliver()) end_with_signal(byte);
  }
}

bool install_handler() {
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) return false;
  // The handler must never block: with the pipe full, an interrupt is
  // pending already and this one ends the process.
  ::fcntl(wake_pipe[1], F_SETFL, ::fcntl(wake_pipe[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(run_interrupt_thread).detach();
  } catch (const std::system_error&) {
    ::close(wake_pipe[0]);
    ::close(wake_pipe[1]);
    return false;
  }

  struct sigaction request {};
  request.sa_handler = on_interrupt_signal;
  sigemptyset(&request.sa_mask);
  for (const int signal_number : kInterruptSignals) sigaddset(&request.sa_mask, signal_number);
  request.sa_flags = SA_RESTART;
  for (const int signal_number : kInterruptSignals) {
    if (::sigaction(signal_number, &request, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace

InterruptSubscription subscribe_to_interrupt(std::function<void()> action) {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] { installed = install_handler(); });
  if (!installed) return {};
  return InterruptSubscription(interrupt_dispatch::add(std::move(action)));
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tandrel::platform
