#include "platform/unique_handle.h"

#include <unistd.h>

#include <cerrno>

namespace tandrel::platform {

Result<void> UniqueHandle::close() {
  if (!valid()) return {};
  const int fd = static_cast<int>(release());
  // close is not retried on EINTR: on Linux the descriptor is gone either way,
  // and the interruption is no failure of the data.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error("close"));
  return {};
}

void UniqueHandle::reset() noexcept {
  if (valid()) ::close(static_cast<int>(release()));
}

}  // namespace tandrel::platform
