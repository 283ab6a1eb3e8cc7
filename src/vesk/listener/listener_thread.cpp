/*
 * Turns an exception out of the poll loop into a line on standard error and a returned status.
 */
#include "vesk/listener/listener_thread.h"

#include <fmt/format.h>

#include <exception>

#include "common/base/output.h"

namespace tandrel {
namespace {

// Swallows its own failures, since it runs inside a catch handler and a second exception would
// escape run_listener_guarded.
void report_fault(const std::string& id, const char* what) {
  try {
    write_err(fmt::format("vesk: listener {} stopped by a fault: {}\n", id, what));
  } catch (...) {
    // Standard error is gone too; nothing left to tell.
  }
}

}  // namespace

int run_listener_guarded(const PollOptions& options) {
  try {
    return run_poll_loop(options).exit_status.value_or(0);
  } catch (const std::exception& fault) {
    report_fault(options.vesk_id, fault.what());
  } catch (...) {
    report_fault(options.vesk_id, "unknown fault");
  }
  return kListenerFaultStatus;
}

}  // namespace tandrel
