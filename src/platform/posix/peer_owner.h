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
#include <functional>
#include <optional>
#include <span>

#include "platform/posix/tcp_owner_table.h"
#include "platform/socket.h"

namespace tandrel::platform {

// The uid owning the socket whose local end is local and whose remote end is
// remote. Absent when no such socket exists, and when the socket has been
// closed and lingers only for the connection's closing handshake: the kernel
// no longer knows whose it was (it reports uid 0 for it, which must not be
// taken for root).
std::optional<std::uint32_t> socket_owner_uid(const SocketAddress& local, const SocketAddress& remote);

// Finds out now what socket_owner_uid would otherwise find out at its first
// question about a socket its process has closed (how this kernel reports
// such a socket's owner), so that no early question waits for it.
void prepare_owner_questions();

// The parts of socket_owner_uid that decide, apart from the kernel.

// The owner of a socket as the diagnostics interface reports it (its TCP
// state, uid and inode). A socket without an inode is one its process has
// closed (an orphan). In the closing handshake's last states (FIN_WAIT2,
// TIME_WAIT) the kernel reports uid 0 for it whoever owned it; before them
// older kernels do so too (orphans: unknown). Its owner is then unknown, and
// never root.
std::optional<std::uint32_t> reported_owner(std::uint8_t state, std::uint32_t uid, std::uint64_t inode,
                                            OrphanOwner orphans);

// What the diagnostics interface said when asked for one socket in one
// address family.
struct DiagAnswer {
  enum class Lookup {
    found,        // the socket, with its owner (absent: unknown)
    absent,       // ENOENT: no such socket, or no TCP module to ask
    unavailable,  // no answer (no netlink, another error)
  };
  Lookup lookup = Lookup::unavailable;
  std::optional<std::uint32_t> uid;
};

// The owner from the answers of each family asked, in order: the first one
// found decides. Otherwise the TCP tables do (read_tables): a kernel without
// the TCP diagnostics module answers ENOENT to every question, just as it
// does for a socket that does not exist.
std::optional<std::uint32_t> owner_from_answers(std::span<const DiagAnswer> answers,
                                                const std::function<std::optional<std::uint32_t>()>& read_tables);

}  // namespace tandrel::platform
