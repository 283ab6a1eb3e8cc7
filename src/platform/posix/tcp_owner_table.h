// The kernel's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6) tell
// which user owns each socket. Reading them lets a loopback server learn who
// is at the other end of a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace tandrel::platform {

// How this kernel reports the owner of a socket that its process has closed
// and that lives on only to see the connection out (an orphan): with its
// true uid (newer kernels), or always as uid 0 (older ones), which is then
// nobody's known owner.
enum class OrphanOwner { reported, unknown };

// The uid of the socket whose local address is local and whose remote address
// is remote, from the text of one table. Either table may be given: IPv4
// addresses written in IPv6 form (::ffff:a.b.c.d) match their IPv4 form, so
// a dual-stack socket talking to an IPv4 peer is found in the IPv6 table.
// Absent when no well-formed row matches, and for the row of an orphan
// (inode 0) printed with uid 0 where that names no owner: in the closing
// handshake's last states (FIN_WAIT2, TIME_WAIT) always, and before them
// when orphans is unknown. Such an owner is unknown, and never root.
std::optional<std::uint32_t> find_socket_owner(std::string_view table, const SocketAddress& local,
                                               const SocketAddress& remote, OrphanOwner orphans);

// A listening socket of a table.
struct ListeningSocket {
  SocketAddress local;  // IPv4 addresses in IPv6 form given as IPv4
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
  bool operator==(const ListeningSocket&) const = default;
};

// Every listening socket of the table whose local port is port, in table
// order.
std::vector<ListeningSocket> find_listening_sockets(std::string_view table, std::uint16_t port);

}  // namespace tandrel::platform
