#include "platform/posix/peer_owner.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/posix/sock_diag.h"
#include "platform/posix/tcp_owner_table.h"

namespace tandrel::platform {
namespace {

using Lookup = DiagAnswer::Lookup;

Lookup lookup_of(const posix::SocketReport& report) {
  switch (report.lookup) {
    case posix::SocketReport::Lookup::found: return Lookup::found;
    case posix::SocketReport::Lookup::absent: return Lookup::absent;
    case posix::SocketReport::Lookup::unavailable: break;
  }
  return Lookup::unavailable;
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
  const posix::SocketReport answer = posix::report_socket(*client_address, *server, AF_INET);
  // Closing the peer with its bytes unread resets the orphan, which ends it.
  return answer.lookup == posix::SocketReport::Lookup::found && answer.inode == 0 && answer.uid == expected;
}

// How this kernel reports orphans matters to root alone: for anyone else an
// orphan reported as root's is not theirs either way. Probed at most once.
OrphanOwner orphan_owner_on_this_kernel() {
  if (::geteuid() != 0) return OrphanOwner::unknown;
  static const OrphanOwner answer = probe_orphan_owner() ? OrphanOwner::reported : OrphanOwner::unknown;
  return answer;
}

OrphanOwner orphan_owner_for(const posix::SocketReport& report) {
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
    const posix::SocketReport report = posix::report_socket(local, remote, family);
    DiagAnswer& answer = answers[asked++];
    answer.lookup = lookup_of(report);
    if (report.lookup == posix::SocketReport::Lookup::found) {
      answer.uid = reported_owner(report.state, report.uid, report.inode, orphan_owner_for(report));
      break;
    }
    if (local.ipv6) break;
  }
  return owner_from_answers(std::span(answers, asked), [&] { return read_tables(local, remote); });
}

}  // namespace tandrel::platform
