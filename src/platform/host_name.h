// The name of this machine, as the system gives it (the host name on POSIX,
// the computer name on Windows).
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>

#include "platform/error.h"

namespace tandrel::platform {

Result<std::string> host_name();

}  // namespace tandrel::platform
