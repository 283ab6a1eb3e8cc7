#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace tandrel::platform {

std::optional<std::size_t> terminal_columns() {
  winsize size{};
  // A width of 0 means the size is unknown, so it is treated like a failed query.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

TerminalStreams prepare_terminal_streams() { return {}; }

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool standard_input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace tandrel::platform
