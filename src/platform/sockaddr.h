// Conversions between SocketAddress and the system's socket address
// structures, which POSIX and Winsock lay out alike. Internal to the OS layer:
// include after the system's socket headers (netinet/in.h, or winsock2.h and
// ws2tcpip.h).
#pragma once

#include <cstring>
#include <optional>

#include "platform/socket.h"
#include "platform/socket_primitives.h"

namespace tandrel::platform::socket_primitives {

// Fills storage; returns the length of the structure used.
inline int to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    std::memcpy(&v6.sin6_addr, address.ip.data(), 16);
    return sizeof v6;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(address.port);
  std::memcpy(&v4.sin_addr, address.ip.data(), 4);
  return sizeof v4;
}

// Absent for a family other than IPv4 and IPv6.
inline std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& storage) {
  SocketAddress address;
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    address.port = ntohs(v4.sin_port);
    std::memcpy(address.ip.data(), &v4.sin_addr, 4);
    return address;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    address.ipv6 = true;
    address.port = ntohs(v6.sin6_port);
    std::memcpy(address.ip.data(), &v6.sin6_addr, 16);
    return address;
  }
  return std::nullopt;
}

// address_of for a native socket. getsockname and getpeername type their
// length argument each system its own way (Length); failure makes the error
// of the failed call.
template <class Length, class Native, class Failure>
Result<std::optional<SocketAddress>> address_of_native(Native socket, End end, Failure failure) {
  sockaddr_storage storage{};
  Length length = sizeof storage;
  auto* name = reinterpret_cast<sockaddr*>(&storage);
  const bool local = end == End::local;
  if ((local ? ::getsockname(socket, name, &length) : ::getpeername(socket, name, &length)) != 0) {
    return failure(local ? "getsockname" : "getpeername");
  }
  return from_sockaddr(storage);
}

}  // namespace tandrel::platform::socket_primitives
