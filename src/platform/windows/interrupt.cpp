#include "platform/interrupt.h"

#include <mutex>

#include "platform/interrupt_dispatch.h"
#include "platform/windows/win32.h"

namespace tandrel::platform {
namespace {

// The system runs a console control handler on a thread of its own, so the
// actions run there directly. Returning FALSE hands the event on to the
// default handler, which ends the process: that is what an interrupt without
// a subscriber, or any after the first, does.
BOOL WINAPI on_console_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      return interrupt_dispatch::deliver() ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

InterruptSubscription subscribe_to_interrupt(std::function<void()> action) {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] { installed = ::SetConsoleCtrlHandler(on_console_control, TRUE) != 0; });
  if (!installed) return {};
  return InterruptSubscription(interrupt_dispatch::add(std::move(action)));
}

// Windows has no SIGPIPE: a write to a closed pipe or socket fails already.
void ignore_broken_pipe() {}

}  // namespace tandrel::platform
