#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/posix/peer_owner.h"

namespace tandrel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::unexpected<Error> failure(const char* operation) { return std::unexpected(last_os_error(operation)); }

UniqueHandle owned(int fd) { return UniqueHandle(fd < 0 ? UniqueHandle::kInvalid : fd); }
int fd_of(const UniqueHandle& handle) { return static_cast<int>(handle.get()); }

// Time left until deadline as a poll time-out, rounded up so that a wait never
// ends just before the deadline and spins; 0 once the deadline has passed.
int poll_timeout_until(steady_clock::time_point deadline) {
  const auto left = deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits for events on fd until deadline; an interrupted wait resumes for the
// time left. The returned events, 0 on time-out, -1 (errno set) on error.
int poll_until(int fd, short events, steady_clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, poll_timeout_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready;
    return entry.revents;
  }
}

// The same without a deadline.
int poll_forever(int fd, short events) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ready;
    return entry.revents;
  }
}

std::size_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    std::memcpy(&v6.sin6_addr, address.ip.data(), 16);
    return sizeof v6;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(address.port);
  std::memcpy(&v4.sin_addr, address.ip.data(), 4);
  return sizeof v4;
}

std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& storage) {
  SocketAddress address;
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    address.port = ntohs(v4.sin_port);
    std::memcpy(address.ip.data(), &v4.sin_addr, 4);
    return address;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    address.ipv6 = true;
    address.port = ntohs(v6.sin6_port);
    std::memcpy(address.ip.data(), &v6.sin6_addr, 16);
    return address;
  }
  return std::nullopt;
}

std::optional<SocketAddress> local_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return from_sockaddr(storage);
}

// A zero linger time makes close send a reset and drop what is queued; no
// linger makes it end the connection in order.
void set_linger_zero(int fd, bool on) {
  const linger setting{on ? 1 : 0, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &setting, sizeof setting);
}

UniqueHandle open_reserve() { return owned(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

std::optional<SocketAddress> peer_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return from_sockaddr(storage);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool ipv6 = false;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    ipv6 = true;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }

  // Decimal digits only, to the end of the text.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }

  // inet_pton needs a terminated string; addresses are short.
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char host_text[INET6_ADDRSTRLEN] = {};
  std::memcpy(host_text, host.data(), host.size());

  SocketAddress address;
  address.ipv6 = ipv6;
  address.port = static_cast<std::uint16_t>(port);
  if (::inet_pton(ipv6 ? AF_INET6 : AF_INET, host_text, address.ip.data()) != 1) return std::nullopt;
  return address;
}

std::string socket_address_text(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.ip.data(), host, sizeof host);
  const std::string port = std::to_string(address.port);
  if (address.ipv6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

int max_listen_backlog() { return SOMAXCONN; }

// ---- TcpStream ----

Result<TcpStream> TcpStream::connect(const SocketAddress& address, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  const int fd =
      ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket");
  TcpStream stream(owned(fd));

  sockaddr_storage storage;
  const std::size_t length = to_sockaddr(address, storage);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(length)) == 0) {
    return stream;
  }
  // An interrupted non-blocking connect goes on in the background, like one
  // in progress.
  if (errno != EINPROGRESS && errno != EINTR) return failure("connect");

  const int events = poll_until(fd, POLLOUT, deadline);
  if (events < 0) return failure("poll");
  if (events == 0) return std::unexpected(make_error(std::errc::timed_out, "connect"));
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return failure("getsockopt");
  if (error != 0) return std::unexpected(os_error(error, "connect"));
  return stream;
}

Result<std::string> TcpStream::read_exact(std::size_t count, steady_clock::time_point deadline) {
  const int fd = fd_of(handle_);
  // Grow with what arrives rather than trusting count up front: a peer may
  // announce much and send little.
  constexpr std::size_t chunk = 64 * 1024;
  std::string bytes;
  std::size_t received = 0;
  while (received < count) {
    bytes.resize(std::min(count, received + chunk));
    const ssize_t n = ::recv(fd, bytes.data() + received, bytes.size() - received, 0);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::unexpected(make_error(Errc::peer_closed_early, "recv"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failure("recv");

    const int events = poll_until(fd, POLLIN, deadline);
    if (events < 0) return failure("poll");
    if (events == 0) return std::unexpected(make_error(std::errc::timed_out, "recv"));
    // Readable, hung up or failed: the next recv tells which.
  }
  bytes.resize(received);
  return bytes;
}

Result<void> TcpStream::write_all(std::string_view bytes) {
  const int fd = fd_of(handle_);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone yields EPIPE, not SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(make_error(Errc::short_write, "send"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failure("send");
    if (poll_forever(fd, POLLOUT) < 0) return failure("poll");
    // Writable or failed: the next send tells which.
  }
  return {};
}

Result<std::size_t> TcpStream::read_some(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(handle_), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(make_error(std::errc::operation_would_block));
    return std::unexpected(last_os_error("receive"));
  }
}

bool TcpStream::peer_is_same_user() const {
  const int fd = fd_of(handle_);
  const auto ours = local_of(fd);
  const auto theirs = peer_of(fd);
  if (!ours || !theirs) return false;
  // The peer's socket is the one whose local end is their address and whose
  // remote end is ours.
  const auto uid = socket_owner_uid(*theirs, *ours);
  return uid && *uid == ::geteuid();
}

void TcpStream::reset_on_close() { set_linger_zero(fd_of(handle_), true); }

void TcpStream::close_in_order() { set_linger_zero(fd_of(handle_), false); }

// ---- TcpListener ----

Result<TcpListener> TcpListener::bind_loopback(int backlog, bool reset_by_default) {
  // Non-blocking, so that accept returns at once when a connection that woke
  // the wait has been withdrawn meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket");
  TcpListener listener(owned(fd), reset_by_default);
  // An accepted socket starts with the listener's linger setting, so it is
  // set before the first connection can come: no moment is left in which a
  // connection would end in order by default.
  if (reset_by_default) set_linger_zero(fd, true);
  listener.reserve_ = open_reserve();

  SocketAddress loopback;
  loopback.ip = {127, 0, 0, 1};
  sockaddr_storage storage;
  const std::size_t length = to_sockaddr(loopback, storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(length)) != 0) {
    return failure("bind");
  }
  if (::listen(fd, backlog) != 0) return failure("listen");
  return listener;
}

Result<std::string> TcpListener::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return failure("getsockname");
  }
  const auto address = from_sockaddr(storage);
  if (!address) return std::unexpected(make_error(std::errc::address_family_not_supported, "getsockname"));
  return socket_address_text(*address);
}

bool TcpListener::wait_readable(milliseconds timeout) const {
  const int events = poll_until(fd_of(handle_), POLLIN, steady_clock::now() + timeout);
  return events > 0 && (events & POLLIN) != 0;
}

Result<TcpStream> TcpListener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_of(handle_), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (reset_by_default_) set_linger_zero(fd, true);
      return TcpStream(owned(fd));
    }
    if (errno == EINTR) continue;
    return failure("accept");
  }
}

void TcpListener::prepare_owner_checks() const { prepare_owner_questions(); }

TcpListener::AcceptedBatch TcpListener::accept_pending() {
  const int fd = fd_of(handle_);
  // Every connection's local end is the listener's own address, and accept
  // tells the peer's: no need to ask each connection for either.
  const std::optional<SocketAddress> ours = local_of(fd);
  const uid_t us = ::geteuid();
  AcceptedBatch batch;
  for (;;) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const int connection =
        ::accept4(fd, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR) continue;
      if (!out_of_descriptors(errno)) return batch;
      // The connection stays queued and the listener readable. The reserve
      // descriptor makes room to take it and reset it.
      if (!reserve_) reserve_ = open_reserve();
      if (!reserve_) {
        batch.descriptors_exhausted = true;
        return batch;
      }
      reserve_ = UniqueHandle();
      const int doomed = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      const int accept_error = errno;
      if (doomed >= 0) {
        set_linger_zero(doomed, true);
        ::close(doomed);
        ++batch.reset_for_want_of_descriptors;
      }
      reserve_ = open_reserve();
      if (doomed < 0 && accept_error != EINTR) {
        // Another thread took the freed descriptor first, or the queue has
        // emptied meanwhile.
        batch.descriptors_exhausted = out_of_descriptors(accept_error);
        return batch;
      }
      continue;
    }
    if (reset_by_default_) set_linger_zero(connection, true);
    TcpStream stream(owned(connection));
    const std::optional<SocketAddress> theirs = from_sockaddr(storage);
    // The peer's socket is the one whose local end is their address and
    // whose remote end is ours.
    const auto uid = ours && theirs ? socket_owner_uid(*theirs, *ours) : std::nullopt;
    batch.accepted.push_back(Accepted{std::move(stream), uid && *uid == us});
  }
}

// ---- SocketWaiter ----

Result<SocketWaiter> SocketWaiter::create() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error("create a wake-up event"));
  return SocketWaiter(UniqueHandle(fd));
}

Result<SocketWaiter::Ready> SocketWaiter::wait(const TcpListener* listener, std::span<const TcpStream* const> streams,
                                               std::optional<milliseconds> timeout) {
  std::vector<pollfd> entries;
  entries.reserve(2 + streams.size());
  entries.push_back({fd_of(handle_), POLLIN, 0});
  entries.push_back({listener != nullptr ? fd_of(listener->handle_) : -1, POLLIN, 0});
  for (const TcpStream* stream : streams) entries.push_back({fd_of(stream->handle_), POLLIN, 0});

  const auto deadline = timeout ? steady_clock::now() + *timeout : steady_clock::time_point::max();
  int ready = 0;
  for (;;) {
    ready = ::poll(entries.data(), entries.size(), timeout ? poll_timeout_until(deadline) : -1);
    if (ready >= 0) break;
    if (errno != EINTR) return std::unexpected(last_os_error("wait for sockets"));
  }

  Ready found;
  if (ready == 0) return found;
  if (entries[0].revents != 0) {
    found.woken = true;
    std::uint64_t count = 0;
    (void)!::read(fd_of(handle_), &count, sizeof count);
  }
  found.listener = entries[1].revents != 0;
  for (std::size_t i = 2; i < entries.size(); ++i) {
    if (entries[i].revents != 0) found.streams.push_back(i - 2);
  }
  return found;
}

void SocketWaiter::wake() {
  const std::uint64_t one = 1;
  (void)!::write(fd_of(handle_), &one, sizeof one);
}

}  // namespace tandrel::platform
