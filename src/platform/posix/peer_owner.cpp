#include "platform/posix/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/posix/tcp_owner_table.h"

namespace tandrel::platform {
namespace {

using Lookup = DiagAnswer::Lookup;

// What the kernel reported of one socket, before it is read as an owner.
struct Report {
  std::uint8_t state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

struct RawAnswer {
  Lookup lookup = Lookup::unavailable;
  Report report;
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
RawAnswer read_answer(char* data, unsigned length) {
  for (auto* header = reinterpret_cast<nlmsghdr*>(data); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
      // ENOENT: the kernel knows no such socket. Anything else (EINVAL from
      // a kernel without this family's handler, say) means we cannot tell.
      if (error->error == -ENOENT) return {Lookup::absent, {}};
      return {};
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    return {Lookup::found, {message->idiag_state, message->idiag_uid, message->idiag_inode}};
  }
  return {};
}

RawAnswer ask_kernel(const SocketAddress& local, const SocketAddress& remote, int family) {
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

// A descriptor closed on every path out of the probe below.
struct ProbeFd {
  int fd;
  explicit ProbeFd(int value) : fd(value) {}
  ~ProbeFd() {
    if (fd >= 0) ::close(fd);
  }
  ProbeFd(const ProbeFd&) = delete;
  ProbeFd& operator=(const ProbeFd&) = delete;
};

std::optional<SocketAddress> address_of(int fd) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0 || in.sin_family != AF_INET) {
    return std::nullopt;
  }
  SocketAddress address;
  address.port = ntohs(in.sin_port);
  std::memcpy(address.ip.data(), &in.sin_addr, 4);
  return address;
}

// Whether this kernel reports the owner of a socket that its process has
// closed but that lives on to deliver what it still has to send (an
// orphan). Older kernels report uid 0 for every orphan, so there an orphan
// reported as root's may be anyone's. Found out with an orphan of our own
// made to last: its peer never reads, so its unsent bytes keep it alive. When
// we are root the probe's socket is made under another filesystem uid
// (nobody's), so that a kernel that reports the owner is told apart from one
// that reports 0. Any step that fails counts as "not reported".
bool probe_orphan_owner() {
  constexpr std::uint32_t kNobody = 65534;
  const ProbeFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return false;
  const int small = 4096;  // small buffers fill with little
  (void)::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0 ||
      ::listen(listener.fd, 1) != 0) {
    return false;
  }
  const auto server = address_of(listener.fd);
  if (!server) return false;

  std::uint32_t expected = ::geteuid();
  int client_fd = -1;
  if (expected == 0) {
    // setfsuid changes this thread's filesystem uid alone, and answers with
    // the one before; asked twice, it tells whether the change took.
    (void)::setfsuid(kNobody);
    const bool switched = static_cast<std::uint32_t>(::setfsuid(kNobody)) == kNobody;
    client_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::setfsuid(0);
    if (!switched) {
      if (client_fd >= 0) ::close(client_fd);
      return false;
    }
    expected = kNobody;
  } else {
    client_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  ProbeFd client(client_fd);
  if (client.fd < 0) return false;
  (void)::setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
  const ProbeFd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (accepted.fd < 0) return false;
  const auto client_address = address_of(client.fd);
  if (!client_address) return false;

  // Fill what the peer can take, and leave more unsent.
  const std::array<char, 4096> bytes{};
  for (int i = 0; i < 256; ++i) {
    if (::send(client.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
  }
  ::close(client.fd);
  client.fd = -1;
  const RawAnswer answer = ask_kernel(*client_address, *server, AF_INET);
  // Closing the peer with its bytes unread resets the orphan, which ends it.
  return answer.lookup == Lookup::found && answer.report.inode == 0 && answer.report.uid == expected;
}

// How this kernel reports orphans matters to root alone: for anyone else an
// orphan reported as root's is not theirs either way. Probed at most once.
OrphanOwner orphan_owner_on_this_kernel() {
  if (::geteuid() != 0) return OrphanOwner::unknown;
  static const OrphanOwner answer = probe_orphan_owner() ? OrphanOwner::reported : OrphanOwner::unknown;
  return answer;
}

OrphanOwner orphan_owner_for(const Report& report) {
  if (report.inode == 0 && report.uid == 0) return orphan_owner_on_this_kernel();
  return OrphanOwner::unknown;
}

std::optional<std::uint32_t> read_tables(const SocketAddress& local, const SocketAddress& remote) {
  for (const char* table_path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto table = read_file(table_path);
    if (!table) continue;
    if (const auto uid = find_socket_owner(*table, local, remote, orphan_owner_on_this_kernel())) return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> reported_owner(std::uint8_t state, std::uint32_t uid, std::uint64_t inode,
                                            OrphanOwner orphans) {
  const bool orphan = inode == 0;
  const bool closing_remnant = state == TCP_TIME_WAIT || state == TCP_FIN_WAIT2;
  if (orphan && (closing_remnant || (uid == 0 && orphans == OrphanOwner::unknown))) return std::nullopt;
  return uid;
}

void prepare_owner_questions() { (void)orphan_owner_on_this_kernel(); }

std::optional<std::uint32_t> owner_from_answers(std::span<const DiagAnswer> answers,
                                                const std::function<std::optional<std::uint32_t>()>& read_tables) {
  for (const DiagAnswer& answer : answers) {
    if (answer.lookup == Lookup::found) return answer.uid;
  }
  return read_tables();
}

std::optional<std::uint32_t> socket_owner_uid(const SocketAddress& local, const SocketAddress& remote) {
  // An IPv4 peer's socket may be an IPv6 one speaking IPv4 (dual stack); it
  // sits in the IPv6 family's tables.
  DiagAnswer answers[2];
  std::size_t asked = 0;
  for (const int family : {local.ipv6 ? AF_INET6 : AF_INET, AF_INET6}) {
    const RawAnswer raw = ask_kernel(local, remote, family);
    DiagAnswer& answer = answers[asked++];
    answer.lookup = raw.lookup;
    if (raw.lookup == Lookup::found) {
      const Report& report = raw.report;
      answer.uid = reported_owner(report.state, report.uid, report.inode, orphan_owner_for(report));
      break;
    }
    if (local.ipv6) break;
  }
  return owner_from_answers(std::span(answers, asked), [&] { return read_tables(local, remote); });
}

}  // namespace tandrel::platform
