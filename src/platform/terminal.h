// The terminals that standard output and error are shown on, when they are
// ones.
#pragma once

#include <cstddef>
#include <optional>

namespace tandrel::platform {

// The width of standard output's terminal in columns; nullopt when standard
// output is not a terminal or the width is unknown.
std::optional<std::size_t> terminal_columns();

// What became of standard output and error in prepare_terminal_streams.
struct TerminalStreams {
  // A console that would show colour escapes as text: write without them.
  bool out_without_escapes = false;
  bool err_without_escapes = false;
};

// Prepares standard output and error where they are consoles: on Windows,
// UTF-8 output (the console's code page would garble every other character)
// and colour escapes turned on (ENABLE_VIRTUAL_TERMINAL_PROCESSING); where a
// console refuses escapes, the stream is to be written without them. Pipes
// and files are left alone and keep their exact bytes. Nothing to do on
// POSIX, whose terminals take both. For main, once, before any output.
TerminalStreams prepare_terminal_streams();

// Whether standard output is a terminal (a console on Windows).
bool standard_output_is_terminal();

// Whether standard error is a terminal (a console on Windows).
bool standard_error_is_terminal();

// Whether standard input is a terminal (a console on Windows): a person
// there can answer a question.
bool standard_input_is_terminal();

}  // namespace tandrel::platform
