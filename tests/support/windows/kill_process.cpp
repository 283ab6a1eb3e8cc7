/*
 * Opens the process with no right but termination and ends it with kKilledStatus.
 */
#include "support/kill_process.h"

#include <windows.h>

namespace tandrel::testing {

bool kill_process(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return false;
  // TerminateProcess does not wait for the end, so the process may linger briefly after true is
  // returned.
  const bool ended = ::TerminateProcess(process, kKilledStatus) != 0;
  ::CloseHandle(process);
  return ended;
}

}  // namespace tandrel::testing
