#include "platform/posix/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/posix/tcp_owner_table.h"

namespace tandrel::platform {
namespace {

// What the diagnostics interface said.
enum class Lookup { found, absent, unavailable };

struct DiagAnswer {
  Lookup lookup = Lookup::unavailable;
  std::optional<std::uint32_t> uid;
};

// The diagnostics socket of the calling thread, opened at its first query
// and kept for the next ones: opening and closing one costs more than the
// query itself, and a listener asks once per accepted connection. Replies
// carry the query's sequence number, so that a reply left over from an
// earlier query that failed half-way is never taken for the current one.
class DiagChannel {
 public:
  DiagChannel() = default;
  ~DiagChannel() { drop(); }
  DiagChannel(const DiagChannel&) = delete;
  DiagChannel& operator=(const DiagChannel&) = delete;

  // The open socket, or -1 when none can be opened.
  int get() {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_;
  }
  std::uint32_t next_sequence() { return ++sequence_; }
  // After an error: the next query starts on a fresh socket.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

thread_local DiagChannel channel;

// A socket whose process has closed it and whose state is only the end of
// the closing handshake has no owner any more: the kernel reports uid 0 and
// no inode for it.
bool owner_forgotten(const inet_diag_msg& message) {
  const bool closing_remnant = message.idiag_state == TCP_TIME_WAIT || message.idiag_state == TCP_FIN_WAIT2;
  return closing_remnant && message.idiag_inode == 0;
}

void put_address(const SocketAddress& address, int family, __be32 (&out)[4]) {
  std::memset(out, 0, sizeof out);
  if (family == AF_INET) {
    std::memcpy(out, address.ip.data(), 4);
    return;
  }
  if (address.ipv6) {
    std::memcpy(out, address.ip.data(), 16);
    return;
  }
  // An IPv4 address in an IPv6 socket's table: ::ffff:a.b.c.d.
  auto* bytes = reinterpret_cast<std::uint8_t*>(out);
  bytes[10] = 0xFF;
  bytes[11] = 0xFF;
  std::memcpy(bytes + 12, address.ip.data(), 4);
}

// The answer in one reply of the kernel.
DiagAnswer read_answer(char* data, unsigned length) {
  for (auto* header = reinterpret_cast<nlmsghdr*>(data); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
      // ENOENT: the kernel knows no such socket. Anything else (EINVAL from
      // a kernel without this family's handler, say) means we cannot tell.
      if (error->error == -ENOENT) return {Lookup::absent, std::nullopt};
      return {};
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (owner_forgotten(*message)) return {Lookup::found, std::nullopt};
    return {Lookup::found, message->idiag_uid};
  }
  return {};
}

DiagAnswer ask_kernel(const SocketAddress& local, const SocketAddress& remote, int family) {
  const int fd = channel.get();
  if (fd < 0) return {};
  const std::uint32_t sequence = channel.next_sequence();

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks up exactly the one socket named.
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = sequence;
  query.request.sdiag_family = static_cast<std::uint8_t>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = htons(local.port);
  query.request.id.idiag_dport = htons(remote.port);
  put_address(local, family, query.request.id.idiag_src);
  put_address(remote, family, query.request.id.idiag_dst);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof query)) {
    channel.drop();
    return {};
  }

  // The kernel answers while sendto runs, so the reply is queued by now.
  // Not waiting for it means a reply that never comes cannot hang us.
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) {
      channel.drop();
      return {};
    }
    auto length = static_cast<unsigned>(received);
    const auto* first = reinterpret_cast<const nlmsghdr*>(buffer.data());
    if (!NLMSG_OK(first, length)) {
      channel.drop();
      return {};
    }
    if (first->nlmsg_seq != sequence) continue;  // left over from an earlier query
    return read_answer(buffer.data(), length);
  }
}

std::optional<std::uint32_t> read_tables(const SocketAddress& local, const SocketAddress& remote) {
  for (const char* table_path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto table = read_file(table_path);
    if (!table) continue;
    if (const auto uid = find_socket_owner(*table, local, remote)) return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> socket_owner_uid(const SocketAddress& local, const SocketAddress& remote) {
  // An IPv4 peer's socket may be an IPv6 one speaking IPv4 (dual stack); it
  // sits in the IPv6 family's tables.
  const int families[] = {local.ipv6 ? AF_INET6 : AF_INET, AF_INET6};
  bool answered = false;
  for (const int family : families) {
    const DiagAnswer answer = ask_kernel(local, remote, family);
    if (answer.lookup == Lookup::found) return answer.uid;
    if (answer.lookup == Lookup::absent) answered = true;
    if (local.ipv6) break;
  }
  if (answered) return std::nullopt;
  return read_tables(local, remote);
}

}  // namespace tandrel::platform
