// Who owns the socket at the other end of a loopback TCP connection, asked
// of the kernel for that one connection.
//
// The answer is exact: the kernel's socket-diagnostics interface (netlink,
// NETLINK_SOCK_DIAG) is asked for the socket with exactly this address pair.
// Where that interface is not available (a kernel built without it, a
// sandbox that forbids netlink), the kernel's TCP tables are read instead.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/socket.h"

namespace tandrel::platform {

// The uid owning the socket whose local end is local and whose remote end is
// remote. Absent when no such socket exists, and when the socket has been
// closed and lingers only for the connection's closing handshake: the kernel
// no longer knows whose it was (it reports uid 0 for it, which must not be
// taken for root).
std::optional<std::uint32_t> socket_owner_uid(const SocketAddress& local, const SocketAddress& remote);

}  // namespace tandrel::platform
