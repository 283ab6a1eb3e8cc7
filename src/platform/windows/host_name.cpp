#include "platform/host_name.h"

#include <array>

#include "platform/windows/win32.h"

namespace tandrel::platform {

Result<std::string> host_name() {
  std::array<wchar_t, MAX_COMPUTERNAME_LENGTH + 1> name{};
  DWORD size = static_cast<DWORD>(name.size());
  if (!::GetComputerNameW(name.data(), &size)) return std::unexpected(last_os_error("GetComputerNameW"));
  return win32::narrow(std::wstring(name.data(), size));
}

}  // namespace tandrel::platform
