// Who owns the other end of a loopback TCP connection, from the system's
// table of TCP connections with their owning processes
// (GetExtendedTcpTable), and whether that process runs as our user.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/socket.h"

namespace tandrel::platform::win32 {

// The id of the process that owns the socket whose local address is local and
// whose remote address is remote; absent when no row matches. IPv4 addresses
// in IPv6 form (::ffff:a.b.c.d) match their IPv4 form.
std::optional<std::uint32_t> tcp_owner_pid(const SocketAddress& local, const SocketAddress& remote);

// The ids of the processes that own a socket listening for connections to
// address: bound to it, or to the wildcard address of its family (an IPv6
// socket bound to :: takes IPv4 connections too). Empty when none listens
// there or the table cannot be read.
std::vector<std::uint32_t> listening_owner_pids(const SocketAddress& address);

// Whether the process's token names the same user as our own token. False
// when either cannot be read.
bool runs_as_current_user(std::uint32_t pid);

}  // namespace tandrel::platform::win32
