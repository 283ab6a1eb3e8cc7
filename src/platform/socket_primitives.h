// The few socket calls each OS makes its own way, under the one socket
// implementation (platform/socket.cpp). Internal to the OS layer; the
// interface is platform/socket.h.
//
// Every socket made here is non-blocking and close-on-exec (inherited by no
// child). Calls that the system may interrupt are resumed inside; a call that
// would block fails with std::errc::operation_would_block.
//
// Thread safety: as for the sockets they are given; free of shared state
// otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/socket.h"
#include "platform/unique_handle.h"

namespace tandrel::platform::socket_primitives {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;  // nullopt: no limit

// The time left until deadline as a wait's time-out in milliseconds, rounded
// up so that a wait never ends just before the deadline and spins; 0 once it
// has passed, -1 for no limit.
int timeout_ms_until(Deadline deadline);

// The numeric address text (no port, no brackets) as 4 or 16 bytes; false
// when it is not one.
bool ip_from_text(bool ipv6, const std::string& text, std::span<std::uint8_t, 16> ip);
// The address's numeric text.
std::string ip_text(const SocketAddress& address);

// A TCP socket of the family.
Result<UniqueHandle> open_stream(bool ipv6);

// Starts connecting: true when connected at once, false when the connection
// goes on in the background.
Result<bool> start_connect(const UniqueHandle& socket, const SocketAddress& address);
// Waits until deadline for a started connection to be made: the connection's
// own error (refused), std::errc::timed_out, or success.
Result<void> finish_connect(const UniqueHandle& socket, Deadline deadline);

// One receive or send of what fits now: the count (0 from receive: the peer
// has ended the stream).
Result<std::size_t> receive(const UniqueHandle& socket, std::span<char> buffer);
Result<std::size_t> send(const UniqueHandle& socket, std::string_view bytes);

enum class Direction { read, write };
// Waits until the socket is ready in direction (which includes a hang-up or
// an error there) or deadline passes: whether it is ready.
Result<bool> wait_ready(const UniqueHandle& socket, Direction direction, Deadline deadline);

// The address of this end of the socket, or of the other end; absent for a
// family other than IPv4 and IPv6.
enum class End { local, peer };
Result<std::optional<SocketAddress>> address_of(const UniqueHandle& socket, End end);

// A zero linger time makes closing send a reset and drop what is queued; no
// linger makes it end the connection in order.
void set_linger_zero(const UniqueHandle& socket, bool on);

// See max_listen_backlog.
int max_backlog();

// A socket listening on 127.0.0.1 with a port the system chooses. With
// reset_by_default, the connections it accepts start with a zero linger time.
Result<UniqueHandle> open_loopback_listener(int backlog, bool reset_by_default);

// One pending connection, with the peer's address where the system gives it.
struct Connection {
  UniqueHandle socket;
  std::optional<SocketAddress> peer;
};
Result<Connection> accept(const UniqueHandle& listener);

// Whether a failed accept failed for want of descriptors (or buffers).
bool out_of_descriptors(const Error& error);
// A descriptor held in reserve, to be freed for taking and resetting a
// connection when none is left; empty where the system has no such use.
UniqueHandle open_reserve();

// Whether the socket whose local end is theirs and whose remote end is ours
// belongs to a process that runs as our user.
bool held_by_our_user(const SocketAddress& theirs, const SocketAddress& ours);
// See TcpListener::prepare_owner_checks.
void prepare_owner_checks();

// A wake-up channel for SocketWaiter: signal makes it readable, drain takes
// what signal left.
Result<UniqueHandle> open_wake_channel();
void signal_wake(const UniqueHandle& channel);
void drain_wake(const UniqueHandle& channel);

// One socket of a wait for any of many to become readable.
struct ReadWait {
  const UniqueHandle* socket = nullptr;
  bool ready = false;  // set by wait_readable_any
};
// Waits until one of the sockets is readable (bytes, their end, an error) or
// deadline passes; an interrupted wait resumes for the time left.
Result<void> wait_readable_any(std::span<ReadWait> waits, Deadline deadline);

}  // namespace tandrel::platform::socket_primitives
