#include "platform/env.h"

#include <mutex>
#include <shared_mutex>

#include "platform/windows/win32.h"

namespace tandrel::platform {
namespace {

// The Win32 environment calls are safe against each other, but a reader of
// the whole block and a writer are not; one lock keeps the layer's contract
// the same as on POSIX.
std::shared_mutex& env_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide_name = win32::wide(name);
  std::shared_lock lock(env_mutex());
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // An empty value also reports 0; only a missing variable sets the error.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return win32::narrow(value);
    }
    value.resize(length);  // the size needed, terminator included
  }
}

bool set_env(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) return false;
  std::unique_lock lock(env_mutex());
  return ::SetEnvironmentVariableW(win32::wide(name).c_str(), win32::wide(value).c_str()) != 0;
}

bool unset_env(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return false;
  std::unique_lock lock(env_mutex());
  if (::SetEnvironmentVariableW(win32::wide(name).c_str(), nullptr)) return true;
  return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::shared_lock lock(env_mutex());
  std::vector<std::pair<std::string, std::string>> variables;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return variables;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    // Entries such as "=C:=C:\dir" keep the per-drive directories; their
    // name starts with "=" and they are no variables.
    if (text.starts_with(L'=')) continue;
    const std::size_t equals = text.find(L'=');
    if (equals == std::wstring_view::npos) {
      variables.emplace_back(win32::narrow(text), "");
    } else {
      variables.emplace_back(win32::narrow(text.substr(0, equals)), win32::narrow(text.substr(equals + 1)));
    }
  }
  ::FreeEnvironmentStringsW(block);
  return variables;
}

}  // namespace tandrel::platform
