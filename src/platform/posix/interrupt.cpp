#include "platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace tandrel::platform {
namespace {

// The signal handler only writes a byte to this pipe; a dedicated thread
// reads it and runs the action outside signal context.
int wake_pipe[2] = {-1, -1};

extern "C" void on_interrupt_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
  errno = saved;
}

std::mutex install_mutex;
bool installed = false;

}  // namespace

bool install_interrupt_handler(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(install_mutex);
  if (installed) return false;
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) return false;
  // The handler must never block: a full pipe means a wake-up is pending anyway.
  ::fcntl(wake_pipe[1], F_SETFL, ::fcntl(wake_pipe[1], F_GETFL) | O_NONBLOCK);

  std::thread([action = std::move(action)] {
    for (;;) {
      char byte;
      const ssize_t n = ::read(wake_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      action();
    }
  }).detach();

  struct sigaction request {};
  request.sa_handler = on_interrupt_signal;
  sigemptyset(&request.sa_mask);
  request.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &request, nullptr) != 0 || ::sigaction(SIGTERM, &request, nullptr) != 0) {
    return false;
  }
  installed = true;
  return true;
}

}  // namespace tandrel::platform

namespace tandrel::platform {

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tandrel::platform
