// TCP sockets: a loopback listener with a system-chosen port, connected
// streams with bounded waits, and the check that a local peer runs as the
// same user as we do.
//
// Every socket is close-on-exec. Errors carry the system's code
// (std::errc::connection_refused) or one of the codes of Errc documented
// below.
//
// Thread safety: a TcpListener or TcpStream is used by one thread at a time;
// distinct objects may be used from distinct threads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/unique_handle.h"

namespace tandrel::platform {

// An IPv4 or IPv6 address with a port.
struct SocketAddress {
  bool ipv6 = false;
  // Network byte order. An IPv4 address uses the first four bytes; the rest
  // stay zero so that equal addresses compare equal.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

// Parses "a.b.c.d:port" or "[ipv6]:port" (port in decimal, 0 to 65535).
// Absent for anything else: no host names, no zone ids, no spaces.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The address as parse_socket_address reads it: "127.0.0.1:8080", "[::1]:8080".
std::string socket_address_text(const SocketAddress& address);

// The longest queue of connections waiting to be accepted that the system
// allows (SOMAXCONN). The system may cap it lower still (on Linux,
// net.core.somaxconn).
int max_listen_backlog();

// Whether the socket listening on a loopback address belongs to process pid:
// every listening socket that takes connections to address (bound to it or to
// the wildcard address of its family) is held by that process, which runs as
// our user. False when nothing listens there, and whenever it cannot be
// established (another user's process, a table that cannot be read).
bool listening_socket_held_by(const SocketAddress& address, std::uint32_t pid);

// A connected TCP stream, closed on destruction.
class TcpStream {
 public:
  // Connects, giving up after timeout (std::errc::timed_out).
  static Result<TcpStream> connect(const SocketAddress& address, std::chrono::milliseconds timeout);

  // Exactly count bytes. Fails with std::errc::timed_out when they have not
  // all arrived by deadline, and with Errc::peer_closed_early when the peer
  // closes first. The bytes read before a failure are lost.
  Result<std::string> read_exact(std::size_t count, std::chrono::steady_clock::time_point deadline);

  // Writes every byte, waiting while the peer's buffers are full. A write to
  // a closed peer fails with an error and never raises a signal. A write that
  // accepts zero bytes fails with Errc::short_write.
  Result<void> write_all(std::string_view bytes);

  // The bytes that have arrived, up to buffer's size, without waiting: the
  // count read, 0 when the peer has ended the stream, or
  // std::errc::operation_would_block when nothing is there yet.
  Result<std::size_t> read_some(std::span<char> buffer);

  // Whether the process at the other end of this loopback connection runs as
  // our effective user, asked of the system for exactly this connection.
  // False whenever that cannot be established, which includes a peer that
  // closed its socket long enough ago that the system has forgotten whose it
  // was (on Linux some 40 ms after its close): ask right after accepting.
  bool peer_is_same_user() const;

  // Makes closing this stream reset the connection instead of ending it in
  // order, so that the peer learns that what it sent was not taken, even
  // when it arrives after the close.
  void reset_on_close();

  // Makes closing this stream end the connection in order again: undoes
  // reset_on_close, and the reset that streams accepted by a listener that
  // resets by default start with.
  void close_in_order();

  TcpStream(TcpStream&&) = default;
  TcpStream& operator=(TcpStream&&) = default;

 private:
  friend class TcpListener;
  friend class SocketWaiter;
  explicit TcpStream(UniqueHandle handle) : handle_(std::move(handle)) {}
  UniqueHandle handle_;
};

// A listening TCP socket on 127.0.0.1, closed on destruction.
class TcpListener {
 public:
  // Binds 127.0.0.1 with a port the system chooses and starts listening.
  // With reset_by_default, every connection it accepts resets when it is
  // closed, unless close_in_order() was called on its stream first. That
  // holds however the stream goes: also when the process dies without
  // closing it (killed, say), since the system closes it as set.
  static Result<TcpListener> bind_loopback(int backlog, bool reset_by_default = false);

  // "127.0.0.1:PORT".
  Result<std::string> local_address() const;

  // Waits up to timeout for a connection to be pending. An error of the wait
  // counts as "nothing pending"; an interrupted wait resumes for the time left.
  bool wait_readable(std::chrono::milliseconds timeout) const;

  // One pending connection, without waiting; std::errc::operation_would_block
  // when none is pending.
  Result<TcpStream> accept();

  // A connection taken by accept_pending, with whether its peer runs as our
  // effective user (as TcpStream::peer_is_same_user tells).
  struct Accepted {
    TcpStream stream;
    bool same_user = false;
  };

  struct AcceptedBatch {
    std::vector<Accepted> accepted;
    // Connections reset at once because no descriptor was free to hold them
    // (the process's limit was reached).
    std::size_t reset_for_want_of_descriptors = 0;
    // Connections are still pending that could be neither taken nor reset
    // for want of descriptors: waiting on the listener now would return at
    // once. Wait a little before trying again.
    bool descriptors_exhausted = false;
  };

  // Gets ready to tell the owners of peers (see accept_pending) before the
  // first connection comes, so that the first connections do not wait for
  // what it takes. Optional; may be called from any thread.
  void prepare_owner_checks() const;

  // Every connection pending now, oldest first, without waiting; empty when
  // none is (an error of accept ends the list early). Each peer's owner is
  // asked for as its connection is taken, before the system forgets it.
  // When the process has no descriptor left, a pending connection is reset
  // through one held in reserve for that, so that it leaves the queue
  // instead of keeping the listener readable.
  AcceptedBatch accept_pending();

  TcpListener(TcpListener&&) = default;
  TcpListener& operator=(TcpListener&&) = default;

 private:
  friend class SocketWaiter;
  friend class LoopWaker;  // waits on the socket beside its other sources
  TcpListener(UniqueHandle handle, bool reset_by_default)
      : handle_(std::move(handle)), reset_by_default_(reset_by_default) {}
  UniqueHandle handle_;
  bool reset_by_default_ = false;
  // A descriptor kept free for resetting a connection when none is left.
  UniqueHandle reserve_;
};

// Waits for any of a listener and many streams to become readable, or for a
// wake-up from another thread: the one place a thread serving many
// connections blocks.
//
// Thread safety: wake() may be called from any thread; wait() from one
// thread at a time.
class SocketWaiter {
 public:
  static Result<SocketWaiter> create();

  // What a wait found: whether wake() was called, whether the listener has a
  // connection pending, and the indexes of the streams with something to
  // read (bytes, their end, or an error).
  struct Ready {
    bool woken = false;
    bool listener = false;
    std::vector<std::size_t> streams;
  };

  // Waits until something is ready or timeout passes (nullopt: no limit). An
  // interrupted wait resumes for the time left.
  Result<Ready> wait(const TcpListener* listener, std::span<const TcpStream* const> streams,
                     std::optional<std::chrono::milliseconds> timeout);

  // Makes the current or next wait() return with woken set.
  void wake();

  SocketWaiter(SocketWaiter&&) = default;
  SocketWaiter& operator=(SocketWaiter&&) = default;

 private:
  explicit SocketWaiter(UniqueHandle handle) : handle_(std::move(handle)) {}
  UniqueHandle handle_;
};

}  // namespace tandrel::platform
