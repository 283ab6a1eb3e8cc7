// The socket primitives on Windows: Winsock, WSAPoll, and a loopback UDP
// socket for wake-ups.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/socket_primitives.h"
#include "platform/windows/tcp_owner.h"
#include "platform/windows/win32.h"
// After the Winsock headers, which they need.
#include <mstcpip.h>

#include "platform/sockaddr.h"

namespace tandrel::platform::socket_primitives {
namespace {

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

// A would-block result, or the system's error.
std::unexpected<Error> io_failure(const char* operation) {
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::unexpected(make_error(std::errc::operation_would_block));
  return failure(operation);
}

SOCKET raw(const UniqueHandle& handle) { return win32::socket_of(handle); }

int length_of(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

Result<void> make_non_blocking(SOCKET socket) {
  u_long non_blocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return failure("ioctlsocket");
  return {};
}

// A socket that no child inherits, in non-blocking mode.
Result<UniqueHandle> new_socket(int family, int type, int protocol) {
  if (!winsock_ready()) return failure("WSAStartup");
  UniqueHandle socket = win32::own_socket(
      ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket) return failure("socket");
  if (auto made = make_non_blocking(raw(socket)); !made) return std::unexpected(made.error());
  return socket;
}

bool is_loopback(const SocketAddress& address) {
  static constexpr std::uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!address.ipv6) return address.ip[0] == 127;
  if (std::memcmp(address.ip.data(), kV6Loopback, 16) == 0) return true;
  return std::memcmp(address.ip.data(), kV4MappedPrefix, 12) == 0 && address.ip[12] == 127;
}

// Windows answers a refused connect by sending its SYN again, for about two
// seconds in all, before it reports the refusal. On loopback a refusal is
// final at once (nobody listens there, a dead listener's port), so the
// connection is made without retransmissions; where the system does not
// take the setting, the connect waits as before.
void refuse_at_once(SOCKET socket) {
  TCP_INITIAL_RTO_PARAMETERS parameters{};
  parameters.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  parameters.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  (void)::WSAIoctl(socket, SIO_TCP_INITIAL_RTO, &parameters, sizeof parameters, nullptr, 0, &returned, nullptr,
                   nullptr);
}

}  // namespace

bool ip_from_text(bool ipv6, const std::string& text, std::span<std::uint8_t, 16> ip) {
  return winsock_ready() && ::inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), ip.data()) == 1;
}

std::string ip_text(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  (void)winsock_ready();
  ::inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.ip.data(), host, sizeof host);
  return host;
}

Result<UniqueHandle> open_stream(bool ipv6) { return new_socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP); }

Result<bool> start_connect(const UniqueHandle& socket, const SocketAddress& address) {
  if (is_loopback(address)) refuse_at_once(raw(socket));
  sockaddr_storage storage;
  const int length = to_sockaddr(address, storage);
  if (::connect(raw(socket), reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return false;
  return failure("connect");
}

Result<void> finish_connect(const UniqueHandle& socket, Deadline deadline) {
  // select, not WSAPoll: older WSAPoll does not report a refused connect.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(raw(socket), &writable);
  FD_SET(raw(socket), &failed);
  const int ms = timeout_ms_until(deadline);
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  const int ready = ::select(0, nullptr, &writable, &failed, ms < 0 ? nullptr : &wait);
  if (ready < 0) return failure("select");
  if (ready == 0) return std::unexpected(make_error(std::errc::timed_out, "connect"));
  int error = 0;
  int error_length = sizeof error;
  if (::getsockopt(raw(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &error_length) != 0) {
    return failure("getsockopt");
  }
  if (error != 0) return std::unexpected(os_error(error, "connect"));
  return {};
}

Result<std::size_t> receive(const UniqueHandle& socket, std::span<char> buffer) {
  const int n = ::recv(raw(socket), buffer.data(), length_of(buffer.size()), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return io_failure("recv");
}

Result<std::size_t> send(const UniqueHandle& socket, std::string_view bytes) {
  const int n = ::send(raw(socket), bytes.data(), length_of(bytes.size()), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return io_failure("send");
}

Result<bool> wait_ready(const UniqueHandle& socket, Direction direction, Deadline deadline) {
  WSAPOLLFD entry{};
  entry.fd = raw(socket);
  entry.events = direction == Direction::read ? POLLRDNORM : POLLWRNORM;
  const int ready = ::WSAPoll(&entry, 1, timeout_ms_until(deadline));
  if (ready < 0) return failure("WSAPoll");
  return ready > 0 && entry.revents != 0;
}

Result<std::optional<SocketAddress>> address_of(const UniqueHandle& socket, End end) {
  return address_of_native<int>(raw(socket), end, failure);
}

void set_linger_zero(const UniqueHandle& socket, bool on) {
  const linger setting{static_cast<u_short>(on ? 1 : 0), 0};
  (void)::setsockopt(raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&setting), sizeof setting);
}

int max_backlog() { return SOMAXCONN; }

Result<UniqueHandle> open_loopback_listener(int backlog, bool reset_by_default) {
  auto socket = open_stream(false);
  if (!socket) return socket;
  // Accepted sockets take the listener's properties; each is set again as it
  // is accepted all the same.
  if (reset_by_default) set_linger_zero(*socket, true);
  // No other socket may bind the same address and port over ours.
  const BOOL exclusive = TRUE;
  (void)::setsockopt(raw(*socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
  SocketAddress loopback;
  loopback.ip = {127, 0, 0, 1};
  sockaddr_storage storage;
  const int length = to_sockaddr(loopback, storage);
  if (::bind(raw(*socket), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return failure("bind");
  if (::listen(raw(*socket), backlog) != 0) return failure("listen");
  return socket;
}

Result<Connection> accept(const UniqueHandle& listener) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  UniqueHandle accepted = win32::own_socket(::accept(raw(listener), reinterpret_cast<sockaddr*>(&storage), &length));
  if (!accepted) return failure("accept");
  // An accepted socket takes the listener's modes, its event selection (a
  // poll loop's wait) included; clear that, and set the rest all the same, so
  // that no child inherits it and reads never block.
  ::WSAEventSelect(raw(accepted), nullptr, 0);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(raw(accepted)), HANDLE_FLAG_INHERIT, 0);
  if (auto made = make_non_blocking(raw(accepted)); !made) return std::unexpected(made.error());
  return Connection{std::move(accepted), from_sockaddr(storage)};
}

bool out_of_descriptors(const Error& error) {
  const int code = error.code.value();
  return code == WSAEMFILE || code == WSAENOBUFS;
}

// Windows has no reserve descriptor to make room with; the caller waits a
// little instead of finding the listener readable at once.
UniqueHandle open_reserve() { return UniqueHandle(); }

bool held_by_our_user(const SocketAddress& theirs, const SocketAddress& ours) {
  const std::optional<std::uint32_t> pid = win32::tcp_owner_pid(theirs, ours);
  return pid && *pid != 0 && win32::runs_as_current_user(*pid);
}

// The owning process is read from the system's table as each connection is
// taken: nothing to prepare.
void prepare_owner_checks() {}

// WSAPoll waits on sockets only, so the wake-up is a loopback UDP socket
// connected to itself: signal sends it a byte, and drain takes every byte
// queued.
Result<UniqueHandle> open_wake_channel() {
  auto socket = new_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (!socket) return socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(raw(*socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failure("bind");
  int length = sizeof address;
  if (::getsockname(raw(*socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failure("getsockname");
  }
  if (::connect(raw(*socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failure("connect");
  }
  return socket;
}

void signal_wake(const UniqueHandle& channel) {
  const char one = 1;
  (void)::send(raw(channel), &one, 1, 0);
}

void drain_wake(const UniqueHandle& channel) {
  char bytes[64];
  while (::recv(raw(channel), bytes, sizeof bytes, 0) > 0) {
  }
}

Result<void> wait_readable_any(std::span<ReadWait> waits, Deadline deadline) {
  std::vector<WSAPOLLFD> entries;
  entries.reserve(waits.size());
  for (const ReadWait& wait : waits) entries.push_back({raw(*wait.socket), POLLRDNORM, 0});
  const int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout_ms_until(deadline));
  if (ready < 0) return failure("WSAPoll");
  for (std::size_t i = 0; i < waits.size(); ++i) waits[i].ready = entries[i].revents != 0;
  return {};
}

}  // namespace tandrel::platform::socket_primitives
