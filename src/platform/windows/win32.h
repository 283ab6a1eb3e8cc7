// The Windows headers in the order they must come (Winsock before windows.h),
// and the conversions every file of the Windows layer shares. Internal to
// src/platform/windows/.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/path_text.h"
#include "platform/unique_handle.h"
#include "platform/utf8.h"

namespace tandrel::platform::win32 {

// UniqueHandle holds kernel handles and sockets alike; a socket carries this
// bit so that closing picks closesocket. Handle and socket values stay far
// below it.
// 100-nanosecond ticks between 1601-01-01 (FILETIME's start) and 1970-01-01.
inline constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000LL;

constexpr UniqueHandle::Native kSocketTag = UniqueHandle::Native{1} << 62;

// A null or INVALID_HANDLE_VALUE result becomes an empty UniqueHandle.
inline UniqueHandle own_handle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return UniqueHandle();
  return UniqueHandle(static_cast<UniqueHandle::Native>(reinterpret_cast<std::intptr_t>(handle)));
}
inline HANDLE handle_of(const UniqueHandle& owned) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(owned.get()));
}

inline UniqueHandle own_socket(SOCKET socket) {
  if (socket == INVALID_SOCKET) return UniqueHandle();
  return UniqueHandle(static_cast<UniqueHandle::Native>(socket) | kSocketTag);
}
inline SOCKET socket_of(const UniqueHandle& owned) { return static_cast<SOCKET>(owned.get() & ~kSocketTag); }

// UTF-8 to UTF-16 and back, through the one decoder.
inline std::wstring wide(std::string_view utf8) {
  const std::u16string units = to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}
inline std::string narrow(std::wstring_view units) {
  return from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()));
}

// A path as UTF-8, for error contexts.
inline std::string text_of(const std::filesystem::path& path) { return path_to_utf8(path); }

}  // namespace tandrel::platform::win32
