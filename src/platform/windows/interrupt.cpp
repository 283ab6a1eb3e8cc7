#include "platform/interrupt.h"

#include <mutex>

#include "platform/interrupt_dispatch.h"
#include "platform/windows/console_control.h"
#include "platform/windows/win32.h"

namespace tandrel::platform {
namespace console_control {

bool handle(std::uint32_t event, std::chrono::milliseconds end_budget) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return interrupt_dispatch::deliver();
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // Returning would let the system end the process at once, before the
      // listeners have deleted their ready files and registry rows.
      const auto deadline = std::chrono::steady_clock::now() + end_budget;
      (void)interrupt_dispatch::deliver();
      (void)interrupt_dispatch::wait_until_unsubscribed(deadline);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace console_control
namespace {

// The system runs a console control handler on a thread of its own, so the
// actions run there directly. Returning FALSE hands the event on to the
// default handler, which ends the process.
BOOL WINAPI on_console_control(DWORD event) {
  try {
    return console_control::handle(event) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;  // no exception may leave the system's thread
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
