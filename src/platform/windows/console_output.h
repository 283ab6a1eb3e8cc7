// One standard stream's console, prepared for the listener's output.
// Internal to src/platform/windows/ and its tests; the interface is
// platform/terminal.h.
#pragma once

#include "platform/windows/win32.h"

namespace tandrel::platform::console_output {

enum class Prepared {
  not_a_console,     // a pipe, a file or nothing: left alone
  takes_escapes,     // UTF-8, with colour escapes turned on
  without_escapes,   // UTF-8; the console refused escapes, so leave them out
};

// Sets the console's output code page to UTF-8 and turns on escape
// processing for this handle, when it is a console's.
Prepared prepare(HANDLE stream);

}  // namespace tandrel::platform::console_output
