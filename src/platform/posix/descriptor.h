// A descriptor in a UniqueHandle and back. Internal to src/platform/posix/.
#pragma once

#include "platform/unique_handle.h"

namespace tandrel::platform::posix {

// A negative result (a failed call) becomes an empty UniqueHandle.
inline UniqueHandle own_fd(int fd) { return UniqueHandle(fd < 0 ? UniqueHandle::kInvalid : fd); }
// -1 for an empty one.
inline int fd_of(const UniqueHandle& handle) { return static_cast<int>(handle.get()); }

}  // namespace tandrel::platform::posix
