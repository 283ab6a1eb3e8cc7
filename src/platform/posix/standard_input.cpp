/*
 * Collects standard input until end of file, max_bytes, an error or the deadline, and returns
 * whatever arrived by then.
 */
#include "platform/standard_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tandrel::platform {

std::string read_standard_input(std::chrono::milliseconds bound, std::size_t max_bytes) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + bound;
  std::string text;
  char buffer[4096];
  while (text.size() < max_bytes) {
    // Rounded up, so that 0.3 ms left still polls for 1 ms instead of ending early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) break;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Keeps text within max_bytes: with 5000 allowed and 4096 held, at most 904 are read.
    const ssize_t n = ::read(STDIN_FILENO, buffer, std::min(sizeof buffer, max_bytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace tandrel::platform
