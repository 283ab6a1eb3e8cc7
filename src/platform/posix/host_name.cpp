#include "platform/host_name.h"

#include <unistd.h>

#include <array>

namespace tandrel::platform {

Result<std::string> host_name() {
  // POSIX allows 255 bytes; a name that fills the buffer may be cut short
  // without its terminator.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return std::unexpected(last_os_error("gethostname"));
  return std::string(name.data());
}

}  // namespace tandrel::platform
