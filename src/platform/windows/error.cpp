#include "platform/error.h"

#include "platform/windows/win32.h"

namespace tandrel::platform {
namespace {

// The Win32 and Winsock codes that callers branch on, as the portable
// conditions the POSIX layer reports for the same events. Every other code
// keeps the system's own category and description.
std::error_code portable_code(int native_code) {
  switch (native_code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return std::make_error_code(std::errc::file_exists);
    case WSAEWOULDBLOCK: return std::make_error_code(std::errc::operation_would_block);
    case WSAECONNREFUSED: return std::make_error_code(std::errc::connection_refused);
    case WSAETIMEDOUT: return std::make_error_code(std::errc::timed_out);
    case WSAECONNRESET: return std::make_error_code(std::errc::connection_reset);
    default: return {native_code, std::system_category()};
  }
}

}  // namespace

Error os_error(int native_code, std::string context) { return Error{portable_code(native_code), std::move(context)}; }

Error last_os_error(std::string context) {
  return os_error(static_cast<int>(::GetLastError()), std::move(context));
}

}  // namespace tandrel::platform
