// The kernel's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6) tell
// which user owns each socket. Reading them lets a loopback server learn who
// is at the other end of a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/socket.h"

namespace tandrel::platform {

// The uid of the socket whose local address is local and whose remote address
// is remote, from the text of one table. Either table may be given: IPv4
// addresses written in IPv6 form (::ffff:a.b.c.d) match their IPv4 form, so
// a dual-stack socket talking to an IPv4 peer is found in the IPv6 table.
// Absent when no well-formed row matches, and for the row of a socket that
// has been closed and is only seeing the connection's end out: the kernel no
// longer knows its owner (it prints uid 0).
std::optional<std::uint32_t> find_socket_owner(std::string_view table, const SocketAddress& local,
                                               const SocketAddress& remote);

}  // namespace tandrel::platform
