// The kernel's socket diagnostics (netlink, NETLINK_SOCK_DIAG) for TCP: what
// it knows of one socket named by its address pair, and which sockets listen
// on a port. Each question costs the kernel a look at that socket or that
// port's listeners, not a walk over every connection of the machine as the
// /proc/net tables do. Internal to src/platform/posix/.
//
// Thread safety: may be called from any thread; each thread keeps its own
// diagnostics socket.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/posix/tcp_owner_table.h"
#include "platform/socket.h"

namespace tandrel::platform::posix {

// What the kernel said of one socket asked for in one address family.
struct SocketReport {
  enum class Lookup {
    found,        // the socket, with what follows
    absent,       // ENOENT: no such socket, or no TCP module to ask
    unavailable,  // no answer (no netlink, another error)
  };
  Lookup lookup = Lookup::unavailable;
  std::uint8_t state = 0;  // TCP state (TCP_ESTABLISHED ...)
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;  // 0: a socket its process has closed
};

// The socket whose local end is local and whose remote end is remote, among
// the sockets of family (AF_INET or AF_INET6; an IPv4 address is asked in
// its IPv6 form in the IPv6 family).
SocketReport report_socket(const SocketAddress& local, const SocketAddress& remote, int family);

// Every TCP socket of family listening on port, with its owner and inode
// (IPv4-mapped addresses given as IPv4, as the tables give them); nullopt
// when the kernel cannot be asked.
std::optional<std::vector<ListeningSocket>> listening_sockets(std::uint16_t port, int family);

}  // namespace tandrel::platform::posix
