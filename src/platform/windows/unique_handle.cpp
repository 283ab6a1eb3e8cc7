/*
 * Closes what a UniqueHandle owns, using the tag bit in the stored value to choose between
 * closesocket and CloseHandle.
 */
#include "platform/unique_handle.h"

#include "platform/windows/win32.h"

namespace tandrel::platform {
namespace {

bool close_native(UniqueHandle::Native value) {
  if ((value & win32::kSocketTag) != 0) return ::closesocket(static_cast<SOCKET>(value & ~win32::kSocketTag)) == 0;
  return ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value))) != 0;
}

}  // namespace

Result<void> UniqueHandle::close() {
  if (!valid()) return {};
  // Ownership is given up before closing, so even after a failed close the value is not closed a
  // second time.
  const Native value = release();
  if (!close_native(value)) {
    const int code = (value & win32::kSocketTag) != 0 ? ::WSAGetLastError() : static_cast<int>(::GetLastError());
    return std::unexpected(os_error(code, "close"));
  }
  return {};
}

void UniqueHandle::reset() noexcept {
  if (valid()) (void)close_native(release());
}

}  // namespace tandrel::platform
