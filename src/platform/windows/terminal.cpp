/*
 * Asks the console about the standard streams through their handles. GetConsoleMode fails for a
 * file or a pipe, and that failure is how the code tells a redirected stream from a terminal.
 * Preparing a stream also changes the console: it sets the output code page and, where the flag is
 * accepted, turns on escape sequences.
 */
#include "platform/terminal.h"

#include "platform/windows/console_output.h"
#include "platform/windows/win32.h"

namespace tandrel::platform {

namespace console_output {

Prepared prepare(HANDLE stream) {
  DWORD mode = 0;
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE || !::GetConsoleMode(stream, &mode)) {
    return Prepared::not_a_console;
  }
  // The code page belongs to the console, not to the handle: a failure
  // leaves it as it was, which only garbles non-ASCII text.
  (void)::SetConsoleOutputCP(CP_UTF8);
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return Prepared::takes_escapes;
  // Consoles before Windows 10 (1511) refuse the flag.
  if (::SetConsoleMode(stream, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return Prepared::takes_escapes;
  return Prepared::without_escapes;
}

}  // namespace console_output

std::optional<std::size_t> terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  // Both edges are inclusive, hence the 1: Left 0 and Right 119 give 120 columns. This is the
  // visible window, not the buffer, which may be wider.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<std::size_t>(columns);
}

TerminalStreams prepare_terminal_streams() {
  using console_output::Prepared;
  // A redirected stream gives false here, just like a console that takes escapes; only a console
  // that refuses the flag gives true.
  return TerminalStreams{
      console_output::prepare(::GetStdHandle(STD_OUTPUT_HANDLE)) == Prepared::without_escapes,
      console_output::prepare(::GetStdHandle(STD_ERROR_HANDLE)) == Prepared::without_escapes,
  };
}

bool standard_output_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool standard_error_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool standard_input_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace tandrel::platform
