// The socket primitives on POSIX: BSD sockets, poll, and an eventfd for
// wake-ups.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/descriptor.h"
#include "platform/posix/peer_owner.h"
#include "platform/socket_primitives.h"
#include "platform/sockaddr.h"

namespace tandrel::platform::socket_primitives {
namespace {

std::unexpected<Error> failure(const char* operation) { return std::unexpected(last_os_error(operation)); }

using posix::fd_of;
using posix::own_fd;

// poll until deadline; an interrupted wait resumes for the time left. The
// count of ready entries, 0 on time-out, -1 (errno set) on error.
int poll_until(std::span<pollfd> entries, Deadline deadline) {
  for (;;) {
    const int ready = ::poll(entries.data(), entries.size(), timeout_ms_until(deadline));
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

// A would-block result, or the system's error.
std::unexpected<Error> io_failure(const char* operation) {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(make_error(std::errc::operation_would_block));
  return failure(operation);
}

}  // namespace

bool ip_from_text(bool ipv6, const std::string& text, std::span<std::uint8_t, 16> ip) {
  return ::inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), ip.data()) == 1;
}

std::string ip_text(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.ip.data(), host, sizeof host);
  return host;
}

Result<UniqueHandle> open_stream(bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket");
  return own_fd(fd);
}

Result<bool> start_connect(const UniqueHandle& socket, const SocketAddress& address) {
  sockaddr_storage storage;
  const auto length = static_cast<socklen_t>(to_sockaddr(address, storage));
  if (::connect(fd_of(socket), reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
  // An interrupted non-blocking connect goes on in the background, like one
  // in progress.
  if (errno == EINPROGRESS || errno == EINTR) return false;
  return failure("connect");
}

Result<void> finish_connect(const UniqueHandle& socket, Deadline deadline) {
  const auto ready = wait_ready(socket, Direction::write, deadline);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(make_error(std::errc::timed_out, "connect"));
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return failure("getsockopt");
  if (error != 0) return std::unexpected(os_error(error, "connect"));
  return {};
}

Result<std::size_t> receive(const UniqueHandle& socket, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(socket), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return io_failure("recv");
  }
}

Result<std::size_t> send(const UniqueHandle& socket, std::string_view bytes) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone yields EPIPE, not SIGPIPE.
    const ssize_t n = ::send(fd_of(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return io_failure("send");
  }
}

Result<bool> wait_ready(const UniqueHandle& socket, Direction direction, Deadline deadline) {
  pollfd entry{fd_of(socket), static_cast<short>(direction == Direction::read ? POLLIN : POLLOUT), 0};
  const int ready = poll_until(std::span(&entry, 1), deadline);
  if (ready < 0) return failure("poll");
  return ready > 0 && entry.revents != 0;
}

Result<std::optional<SocketAddress>> address_of(const UniqueHandle& socket, End end) {
  return address_of_native<socklen_t>(fd_of(socket), end, failure);
}

void set_linger_zero(const UniqueHandle& socket, bool on) {
  const linger setting{on ? 1 : 0, 0};
  (void)::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &setting, sizeof setting);
}

int max_backlog() { return SOMAXCONN; }

Result<UniqueHandle> open_loopback_listener(int backlog, bool reset_by_default) {
  // Non-blocking, so that accept returns at once when a connection that woke
  // the wait has been withdrawn meanwhile.
  auto socket = open_stream(false);
  if (!socket) return socket;
  // An accepted socket starts with the listener's linger setting, so it is
  // set before the first connection can come: no moment is left in which a
  // connection would end in order by default.
  if (reset_by_default) set_linger_zero(*socket, true);
  SocketAddress loopback;
  loopback.ip = {127, 0, 0, 1};
  sockaddr_storage storage;
  const auto length = static_cast<socklen_t>(to_sockaddr(loopback, storage));
  if (::bind(fd_of(*socket), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return failure("bind");
  if (::listen(fd_of(*socket), backlog) != 0) return failure("listen");
  return socket;
}

Result<Connection> accept(const UniqueHandle& listener) {
  for (;;) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const int fd =
        ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Connection{own_fd(fd), from_sockaddr(storage)};
    if (errno != EINTR) return failure("accept");
  }
}

bool out_of_descriptors(const Error& error) {
  // Compared by number and category address, with no call on the category:
  // with no descriptor left, UBSan cannot check such a call's object and
  // reports it.
  const int code = error.code.value();
  return &error.code.category() == &std::generic_category() && (code == EMFILE || code == ENFILE);
}

UniqueHandle open_reserve() { return own_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool held_by_our_user(const SocketAddress& theirs, const SocketAddress& ours) {
  const auto uid = socket_owner_uid(theirs, ours);
  return uid && *uid == ::geteuid();
}

void prepare_owner_checks() { prepare_owner_questions(); }

Result<UniqueHandle> open_wake_channel() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error("create a wake-up event"));
  return own_fd(fd);
}

void signal_wake(const UniqueHandle& channel) {
  const std::uint64_t one = 1;
  (void)!::write(fd_of(channel), &one, sizeof one);
}

void drain_wake(const UniqueHandle& channel) {
  std::uint64_t count = 0;
  (void)!::read(fd_of(channel), &count, sizeof count);
}

Result<void> wait_readable_any(std::span<ReadWait> waits, Deadline deadline) {
  std::vector<pollfd> entries;
  entries.reserve(waits.size());
  for (const ReadWait& wait : waits) entries.push_back({fd_of(*wait.socket), POLLIN, 0});
  if (poll_until(entries, deadline) < 0) return std::unexpected(last_os_error("wait for sockets"));
  for (std::size_t i = 0; i < waits.size(); ++i) waits[i].ready = entries[i].revents != 0;
  return {};
}

}  // namespace tandrel::platform::socket_primitives
