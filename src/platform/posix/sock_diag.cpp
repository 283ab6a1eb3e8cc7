#include "platform/posix/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tandrel::platform::posix {
namespace {

using Lookup = SocketReport::Lookup;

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

struct Query {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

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

// The address of a reply's socket; an IPv4-mapped one as IPv4.
SocketAddress reported_address(const inet_diag_msg& message, bool local) {
  const __be32* words = local ? message.id.idiag_src : message.id.idiag_dst;
  SocketAddress address;
  address.port = ntohs(local ? message.id.idiag_sport : message.id.idiag_dport);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(words);
  if (message.idiag_family == AF_INET) {
    std::memcpy(address.ip.data(), bytes, 4);
    return address;
  }
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memcpy(address.ip.data(), bytes + 12, 4);
    return address;
  }
  address.ipv6 = true;
  std::memcpy(address.ip.data(), bytes, 16);
  return address;
}

// Sends a query on the thread's channel; its sequence number, or nullopt.
std::optional<std::uint32_t> send_query(Query& query) {
  const int fd = channel.get();
  if (fd < 0) return std::nullopt;
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_seq = channel.next_sequence();
  query.request.sdiag_protocol = IPPROTO_TCP;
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
    return std::nullopt;
  }
  return query.header.nlmsg_seq;
}

// How long a dump's next reply may take to come, beyond which the kernel is
// taken not to answer. The kernel makes a dump's replies as they are read,
// so this bound only ever ends a wait that has gone wrong.
constexpr int kReplyWaitMs = 200;

// One datagram of the replies to the query with this sequence number, into
// buffer: its length, or nullopt when none comes (the channel is dropped).
// Without wait, only a reply already queued counts: the kernel answers a
// lookup while sendto runs, so not waiting means that a reply that never
// comes cannot hold up a listener that asks of every connection.
template <std::size_t N>
std::optional<unsigned> receive_reply(std::array<char, N>& buffer, std::uint32_t sequence, bool wait) {
  const int fd = channel.get();
  for (;;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (received < 0 && errno == EINTR) continue;
    if (wait && received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, kReplyWaitMs) > 0) continue;
    }
    if (received <= 0) {
      channel.drop();
      return std::nullopt;
    }
    const auto length = static_cast<unsigned>(received);
    const auto* first = reinterpret_cast<const nlmsghdr*>(buffer.data());
    if (!NLMSG_OK(first, length)) {
      channel.drop();
      return std::nullopt;
    }
    if (first->nlmsg_seq != sequence) continue;  // left over from an earlier query
    return length;
  }
}

}  // namespace

SocketReport report_socket(const SocketAddress& local, const SocketAddress& remote, int family) {
  Query query{};
  // No NLM_F_DUMP: the kernel looks up exactly the one socket named.
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = static_cast<std::uint8_t>(family);
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = htons(local.port);
  query.request.id.idiag_dport = htons(remote.port);
  put_address(local, family, query.request.id.idiag_src);
  put_address(remote, family, query.request.id.idiag_dst);
  const auto sequence = send_query(query);
  if (!sequence) return {};

  alignas(nlmsghdr) std::array<char, 8192> buffer;
  const auto received = receive_reply(buffer, *sequence, false);
  if (!received) return {};
  unsigned length = *received;
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
      // ENOENT: the kernel knows no such socket. Anything else (EINVAL from
      // a kernel without this family's handler, say) means we cannot tell.
      if (error->error == -ENOENT) return {Lookup::absent};
      return {};
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    return {Lookup::found, message->idiag_state, message->idiag_uid, message->idiag_inode};
  }
  return {};
}

std::optional<std::vector<ListeningSocket>> listening_sockets(std::uint16_t port, int family) {
  Query query{};
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = static_cast<std::uint8_t>(family);
  // Listeners alone: the kernel then walks its table of listening sockets
  // only, and skips those on other ports itself.
  query.request.idiag_states = 1u << TCP_LISTEN;
  query.request.id.idiag_sport = htons(port);
  const auto sequence = send_query(query);
  if (!sequence) return std::nullopt;

  std::vector<ListeningSocket> sockets;
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  // A dump ends with NLMSG_DONE; the bound only stops a kernel that never
  // says so.
  for (int datagram = 0; datagram < 1024; ++datagram) {
    const auto received = receive_reply(buffer, *sequence, true);
    if (!received) return std::nullopt;
    unsigned length = *received;
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE) return sockets;
      if (header->nlmsg_type == NLMSG_ERROR) {
        channel.drop();
        return std::nullopt;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // Older kernels may not filter by port themselves.
      if (ntohs(message->id.idiag_sport) != port || message->idiag_state != TCP_LISTEN) continue;
      sockets.push_back(ListeningSocket{reported_address(*message, true), message->idiag_uid, message->idiag_inode});
    }
  }
  channel.drop();
  return std::nullopt;
}

}  // namespace tandrel::platform::posix
