#include "platform/socket.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/windows/tcp_owner.h"
#include "platform/windows/win32.h"

namespace tandrel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Winsock is started once per process and never stopped: sockets may live
// until the process ends.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::unexpected<Error> failure(const char* operation) { return std::unexpected(os_error(::WSAGetLastError(), operation)); }

SOCKET raw(const UniqueHandle& handle) { return win32::socket_of(handle); }

// A socket that no child inherits, in non-blocking mode.
UniqueHandle new_socket(int family) {
  if (!winsock_ready()) return UniqueHandle();
  UniqueHandle socket = win32::own_socket(
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  u_long non_blocking = 1;
  if (socket && ::ioctlsocket(raw(socket), FIONBIO, &non_blocking) != 0) return UniqueHandle();
  return socket;
}

int poll_timeout_until(steady_clock::time_point deadline) {
  const auto left = deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// The returned events, 0 on time-out, -1 on error; timeout_ms -1 waits
// without limit.
int poll_for(SOCKET socket, short events, int timeout_ms) {
  WSAPOLLFD entry{};
  entry.fd = socket;
  entry.events = events;
  const int ready = ::WSAPoll(&entry, 1, timeout_ms);
  if (ready <= 0) return ready;
  return entry.revents;
}

std::size_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (address.ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = ::htons(address.port);
    std::memcpy(&v6.sin6_addr, address.ip.data(), 16);
    return sizeof v6;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  v4.sin_port = ::htons(address.port);
  std::memcpy(&v4.sin_addr, address.ip.data(), 4);
  return sizeof v4;
}

std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& storage) {
  SocketAddress address;
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    address.port = ::ntohs(v4.sin_port);
    std::memcpy(address.ip.data(), &v4.sin_addr, 4);
    return address;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    address.ipv6 = true;
    address.port = ::ntohs(v6.sin6_port);
    std::memcpy(address.ip.data(), &v6.sin6_addr, 16);
    return address;
  }
  return std::nullopt;
}

// A zero linger time makes closesocket send a reset and drop what is
// queued; no linger makes it end the connection in order.
void set_linger_zero(SOCKET socket, bool on) {
  const linger setting{static_cast<u_short>(on ? 1 : 0), 0};
  (void)::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&setting), sizeof setting);
}

std::optional<SocketAddress> name_of(SOCKET socket, bool peer) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  const int result = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length)
                          : ::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length);
  if (result != 0) return std::nullopt;
  return from_sockaddr(storage);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool ipv6 = false;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    ipv6 = true;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char host_text[INET6_ADDRSTRLEN] = {};
  std::memcpy(host_text, host.data(), host.size());
  // inet_pton accepts exactly the numeric forms, no names, no zone ids.
  if (host.find('%') != std::string_view::npos) return std::nullopt;

  SocketAddress address;
  address.ipv6 = ipv6;
  address.port = static_cast<std::uint16_t>(port);
  if (!winsock_ready() || ::inet_pton(ipv6 ? AF_INET6 : AF_INET, host_text, address.ip.data()) != 1) {
    return std::nullopt;
  }
  return address;
}

std::string socket_address_text(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  (void)winsock_ready();
  ::inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.ip.data(), host, sizeof host);
  const std::string port = std::to_string(address.port);
  if (address.ipv6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

int max_listen_backlog() { return SOMAXCONN; }

bool listening_socket_held_by(const SocketAddress& address, std::uint32_t pid) {
  const std::vector<std::uint32_t> holders = win32::listening_owner_pids(address);
  if (holders.empty() || pid == 0) return false;
  for (const std::uint32_t holder : holders) {
    if (holder != pid) return false;
  }
  return win32::runs_as_current_user(pid);
}

// ---- TcpStream ----

Result<TcpStream> TcpStream::connect(const SocketAddress& address, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  TcpStream stream(new_socket(address.ipv6 ? AF_INET6 : AF_INET));
  if (!stream.handle_) return failure("socket");
  const SOCKET socket = raw(stream.handle_);

  sockaddr_storage storage;
  const std::size_t length = to_sockaddr(address, storage);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&storage), static_cast<int>(length)) == 0) return stream;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return failure("connect");

  // select, not WSAPoll: older WSAPoll does not report a refused connect.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  const int ms = poll_timeout_until(deadline);
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  const int ready = ::select(0, nullptr, &writable, &failed, &wait);
  if (ready < 0) return failure("select");
  if (ready == 0) return std::unexpected(make_error(std::errc::timed_out, "connect"));
  int error = 0;
  int error_length = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &error_length) != 0) {
    return failure("getsockopt");
  }
  if (error != 0) return std::unexpected(os_error(error, "connect"));
  return stream;
}

Result<std::string> TcpStream::read_exact(std::size_t count, steady_clock::time_point deadline) {
  const SOCKET socket = raw(handle_);
  constexpr std::size_t chunk = 64 * 1024;
  std::string bytes;
  std::size_t received = 0;
  while (received < count) {
    bytes.resize(std::min(count, received + chunk));
    const int want = static_cast<int>(std::min<std::size_t>(bytes.size() - received, INT_MAX));
    const int n = ::recv(socket, bytes.data() + received, want, 0);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::unexpected(make_error(Errc::peer_closed_early, "recv"));
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return failure("recv");
    const int events = poll_for(socket, POLLRDNORM, poll_timeout_until(deadline));
    if (events < 0) return failure("WSAPoll");
    if (events == 0) return std::unexpected(make_error(std::errc::timed_out, "recv"));
  }
  bytes.resize(received);
  return bytes;
}

Result<void> TcpStream::write_all(std::string_view bytes) {
  const SOCKET socket = raw(handle_);
  while (!bytes.empty()) {
    const int n = ::send(socket, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)), 0);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(make_error(Errc::short_write, "send"));
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return failure("send");
    if (poll_for(socket, POLLWRNORM, -1) < 0) return failure("WSAPoll");
  }
  return {};
}

Result<std::size_t> TcpStream::read_some(std::span<char> buffer) {
  const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  const int n = ::recv(raw(handle_), buffer.data(), want, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::unexpected(make_error(std::errc::operation_would_block));
  return failure("recv");
}

bool TcpStream::peer_is_same_user() const {
  const SOCKET socket = raw(handle_);
  const auto ours = name_of(socket, false);
  const auto theirs = name_of(socket, true);
  if (!ours || !theirs) return false;
  // The peer's socket is the row whose local end is their address and whose
  // remote end is ours.
  const std::optional<std::uint32_t> pid = win32::tcp_owner_pid(*theirs, *ours);
  return pid && *pid != 0 && win32::runs_as_current_user(*pid);
}

void TcpStream::reset_on_close() { set_linger_zero(raw(handle_), true); }

void TcpStream::close_in_order() { set_linger_zero(raw(handle_), false); }

// ---- TcpListener ----

Result<TcpListener> TcpListener::bind_loopback(int backlog, bool reset_by_default) {
  TcpListener listener(new_socket(AF_INET), reset_by_default);
  if (!listener.handle_) return failure("socket");
  const SOCKET socket = raw(listener.handle_);
  // Accepted sockets take the listener's properties; each is set again as it
  // is accepted all the same.
  if (reset_by_default) set_linger_zero(socket, true);
  // No other socket may bind the same address and port over ours.
  const BOOL exclusive = TRUE;
  (void)::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
  SocketAddress loopback;
  loopback.ip = {127, 0, 0, 1};
  sockaddr_storage storage;
  const std::size_t length = to_sockaddr(loopback, storage);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&storage), static_cast<int>(length)) != 0) return failure("bind");
  if (::listen(socket, backlog) != 0) return failure("listen");
  return listener;
}

Result<std::string> TcpListener::local_address() const {
  const auto address = name_of(raw(handle_), false);
  if (!address) return failure("getsockname");
  return socket_address_text(*address);
}

bool TcpListener::wait_readable(milliseconds timeout) const {
  const auto deadline = steady_clock::now() + timeout;
  const int events = poll_for(raw(handle_), POLLRDNORM, poll_timeout_until(deadline));
  return events > 0 && (events & POLLRDNORM) != 0;
}

Result<TcpStream> TcpListener::accept() {
  UniqueHandle accepted = win32::own_socket(::accept(raw(handle_), nullptr, nullptr));
  if (!accepted) return failure("accept");
  // An accepted socket takes the listener's modes, its event selection (a
  // poll loop's wait) included; clear that, and set the rest all the same, so
  // that no child inherits it and reads never block.
  ::WSAEventSelect(raw(accepted), nullptr, 0);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(raw(accepted)), HANDLE_FLAG_INHERIT, 0);
  u_long non_blocking = 1;
  if (::ioctlsocket(raw(accepted), FIONBIO, &non_blocking) != 0) return failure("ioctlsocket");
  if (reset_by_default_) set_linger_zero(raw(accepted), true);
  return TcpStream(std::move(accepted));
}

// The owning process is read from the system's table as each connection is
// taken: nothing to prepare.
void TcpListener::prepare_owner_checks() const {}

TcpListener::AcceptedBatch TcpListener::accept_pending() {
  AcceptedBatch batch;
  for (;;) {
    auto stream = accept();
    if (!stream) {
      // Windows has no reserve descriptor to make room with; the caller
      // waits a little instead of finding the listener readable at once.
      const int error = stream.error().code.value();
      batch.descriptors_exhausted = error == WSAEMFILE || error == WSAENOBUFS;
      return batch;
    }
    const bool same_user = stream->peer_is_same_user();
    batch.accepted.push_back(Accepted{std::move(*stream), same_user});
  }
}

// ---- SocketWaiter ----

// WSAPoll waits on sockets only, so the wake-up is a loopback UDP socket
// connected to itself: wake() sends it a byte, and a wait that finds it
// readable takes every byte queued.
Result<SocketWaiter> SocketWaiter::create() {
  if (!winsock_ready()) return failure("WSAStartup");
  UniqueHandle socket = win32::own_socket(
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket) return failure("socket");
  u_long non_blocking = 1;
  if (::ioctlsocket(raw(socket), FIONBIO, &non_blocking) != 0) return failure("ioctlsocket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(raw(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failure("bind");
  int length = sizeof address;
  if (::getsockname(raw(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return failure("getsockname");
  if (::connect(raw(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failure("connect");
  }
  return SocketWaiter(std::move(socket));
}

Result<SocketWaiter::Ready> SocketWaiter::wait(const TcpListener* listener, std::span<const TcpStream* const> streams,
                                               std::optional<milliseconds> timeout) {
  std::vector<WSAPOLLFD> entries;
  entries.reserve(2 + streams.size());
  entries.push_back({raw(handle_), POLLRDNORM, 0});
  // WSAPoll refuses an invalid socket, so an absent listener has no entry.
  if (listener != nullptr) entries.push_back({raw(listener->handle_), POLLRDNORM, 0});
  const std::size_t first_stream = entries.size();
  for (const TcpStream* stream : streams) entries.push_back({raw(stream->handle_), POLLRDNORM, 0});

  const auto deadline = timeout ? steady_clock::now() + *timeout : steady_clock::time_point::max();
  const int ready =
      ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout ? poll_timeout_until(deadline) : -1);
  if (ready < 0) return failure("WSAPoll");

  Ready found;
  if (ready == 0) return found;
  if (entries[0].revents != 0) {
    found.woken = true;
    char bytes[64];
    while (::recv(raw(handle_), bytes, sizeof bytes, 0) > 0) {
    }
  }
  found.listener = listener != nullptr && entries[1].revents != 0;
  for (std::size_t i = first_stream; i < entries.size(); ++i) {
    if (entries[i].revents != 0) found.streams.push_back(i - first_stream);
  }
  return found;
}

void SocketWaiter::wake() {
  const char one = 1;
  (void)::send(raw(handle_), &one, 1, 0);
}

}  // namespace tandrel::platform
