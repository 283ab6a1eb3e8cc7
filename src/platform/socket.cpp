/*
 * Gives addresses, streams, the loopback listener and the wait on many sockets one implementation
 * above the per-system calls of socket_primitives. The sockets do not block, so reading an exact
 * count and writing everything are loops: try the call, wait for readiness when it would block,
 * then try again. A listener passes each accepted handle to a TcpStream, whose UniqueHandle closes
 * it; the linger time set by then decides whether that close resets the connection. Failures
 * travel as the Error inside a Result, while the owner checks turn them into a plain false.
 */
#include "platform/socket.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <utility>
#include <vector>

#include "platform/socket_primitives.h"

namespace tandrel::platform {

namespace socket_primitives {

int timeout_ms_until(Deadline deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  // A negative remainder must not get through: -1 would mean no limit.
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap shortens waits beyond INT_MAX milliseconds, about 24.8 days. Below it, 1.2 ms left
  // gives 2.
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace socket_primitives

namespace {

namespace os = socket_primitives;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Longest numeric address text, IPv6 with an IPv4 tail (INET6_ADDRSTRLEN - 1).
constexpr std::size_t kLongestIpText = 45;

// Folds both ways of having no address, a failed call and a family that is neither IPv4 nor IPv6,
// into one error, so callers check once.
Result<SocketAddress> local_address_of(const UniqueHandle& socket) {
  const auto address = os::address_of(socket, os::End::local);
  if (!address) return std::unexpected(address.error());
  if (!*address) return std::unexpected(make_error(std::errc::address_family_not_supported, "getsockname"));
  return **address;
}

// Drops the error, since its caller only needs to know whether there is an address to compare.
std::optional<SocketAddress> peer_address_of(const UniqueHandle& socket) {
  const auto address = os::address_of(socket, os::End::peer);
  return address ? *address : std::nullopt;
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
    // For "[::1]:8080" close is 4, so host is the 3 characters "::1" and the port text starts at
    // 6. "[::1]" alone was refused above because nothing follows the bracket.
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    ipv6 = true;
  } else {
    // IPv6 without brackets is cut here too: "::1:80" gives host "::1", which then fails as IPv4
    // text because ipv6 stays false.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }

  // Decimal digits only, to the end of the text.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  // An unsigned target takes no sign, and from_chars skips no spaces. "80a" stops before its end
  // and is refused; "99999" parses and falls to the range check, which must come before the cast
  // to 16 bits.
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }

  // Numeric forms only: some systems' parsers take a zone id ("fe80::1%eth0").
  if (host.empty() || host.size() > kLongestIpText) return std::nullopt;
  if (host.find('%') != std::string_view::npos) return std::nullopt;

  SocketAddress address;
  address.ipv6 = ipv6;
  address.port = static_cast<std::uint16_t>(port);
  if (!os::ip_from_text(ipv6, std::string(host), address.ip)) return std::nullopt;
  return address;
}

std::string socket_address_text(const SocketAddress& address) {
  const std::string host = os::ip_text(address);
  const std::string port = std::to_string(address.port);
  // The brackets keep the port's colon apart from those of the address.
  if (address.ipv6) return "[" + host + "]:" + port;
  return host + ":" + port;
}

int max_listen_backlog() { return os::max_backlog(); }

// ---- TcpStream ----

Result<TcpStream> TcpStream::connect(const SocketAddress& address, milliseconds timeout) {
  // Fixed before the socket is opened, so the time-out covers the whole call.
  const auto deadline = steady_clock::now() + timeout;
  auto socket = os::open_stream(address.ipv6);
  if (!socket) return std::unexpected(std::move(socket.error()));
  // The stream owns the socket from here on, so each early return below closes it.
  TcpStream stream(std::move(*socket));
  const auto connected = os::start_connect(stream.handle_, address);
  if (!connected) return std::unexpected(std::move(connected.error()));
  if (*connected) return stream;
  if (auto made = os::finish_connect(stream.handle_, deadline); !made) return std::unexpected(std::move(made.error()));
  return stream;
}

Result<std::string> TcpStream::read_exact(std::size_t count, steady_clock::time_point deadline) {
  // Grow with what arrives rather than trusting count up front: a peer may
  // announce much and send little.
  constexpr std::size_t chunk = 64 * 1024;
  std::string bytes;
  std::size_t received = 0;
  while (received < count) {
    // Leaves room for at most 64 KiB beyond what has arrived. With count 100000 the first size is
    // 65536; if 1000 bytes come, the next is 66536.
    bytes.resize(std::min(count, received + chunk));
    const auto n = os::receive(handle_, std::span(bytes).subspan(received));
    if (n && *n > 0) {
      received += *n;
      continue;
    }
    // A count of zero: the stream ended with bytes still owed.
    if (n) return std::unexpected(make_error(Errc::peer_closed_early, "recv"));
    if (n.error() != std::errc::operation_would_block) return std::unexpected(n.error());

    // The deadline is looked at only when nothing is there to read, so bytes that have already
    // arrived are still taken after it.
    const auto ready = os::wait_ready(handle_, os::Direction::read, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(make_error(std::errc::timed_out, "recv"));
    // Readable, hung up or failed: the next receive tells which.
  }
  bytes.resize(received);
  return bytes;
}

// Has no deadline: a peer that stays connected but stops reading can hold the caller here. After a
// failure, the caller cannot tell how many bytes went out.
Result<void> TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = os::send(handle_, bytes);
    if (n && *n > 0) {
      bytes.remove_prefix(*n);
      continue;
    }
    // Zero bytes taken without an error is no progress, and trying again could spin.
    if (n) return std::unexpected(make_error(Errc::short_write, "send"));
    if (n.error() != std::errc::operation_would_block) return std::unexpected(n.error());
    // Writable or failed: the next send tells which.
    if (const auto ready = os::wait_ready(handle_, os::Direction::write, std::nullopt); !ready) {
      return std::unexpected(ready.error());
    }
  }
  return {};
}

Result<std::size_t> TcpStream::read_some(std::span<char> buffer) { return os::receive(handle_, buffer); }

bool TcpStream::peer_is_same_user() const {
  const auto ours = local_address_of(handle_);
  const auto theirs = peer_address_of(handle_);
  // The peer's socket is the one whose local end is their address and whose
  // remote end is ours.
  return ours && theirs && os::held_by_our_user(*theirs, *ours);
}

// Sets an option on the socket and closes nothing; of this and close_in_order, the last one called
// before the close counts.
void TcpStream::reset_on_close() { os::set_linger_zero(handle_, true); }

void TcpStream::close_in_order() { os::set_linger_zero(handle_, false); }

// ---- TcpListener ----

Result<TcpListener> TcpListener::bind_loopback(int backlog, bool reset_by_default) {
  auto socket = os::open_loopback_listener(backlog, reset_by_default);
  if (!socket) return std::unexpected(std::move(socket.error()));
  TcpListener listener(std::move(*socket), reset_by_default);
  // Opened while descriptors are likely still free. An empty result is no failure here, as
  // accept_pending tries again when it needs one.
  listener.reserve_ = os::open_reserve();
  return listener;
}

Result<std::string> TcpListener::local_address() const {
  const auto address = local_address_of(handle_);
  if (!address) return std::unexpected(address.error());
  return socket_address_text(*address);
}

bool TcpListener::wait_readable(milliseconds timeout) const {
  const auto ready = os::wait_ready(handle_, os::Direction::read, steady_clock::now() + timeout);
  return ready && *ready;
}

// Unlike accept_pending, asks for no owner and leaves the reserve alone: running out of
// descriptors comes back as the error.
Result<TcpStream> TcpListener::accept() {
  auto connection = os::accept(handle_);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (reset_by_default_) os::set_linger_zero(connection->socket, true);
  return TcpStream(std::move(connection->socket));
}

void TcpListener::prepare_owner_checks() const { os::prepare_owner_checks(); }

TcpListener::AcceptedBatch TcpListener::accept_pending() {
  // Every connection's local end is the listener's own address, and accept
  // tells the peer's: no need to ask each connection for either.
  const auto ours = local_address_of(handle_);
  AcceptedBatch batch;
  for (;;) {
    auto connection = os::accept(handle_);
    if (!connection) {
      if (!os::out_of_descriptors(connection.error())) return batch;
      // The connection stays queued and the listener readable. The reserve
      // descriptor makes room to take it and reset it.
      if (!reserve_) reserve_ = os::open_reserve();
      if (!reserve_) {
        batch.descriptors_exhausted = true;
        return batch;
      }
      // Assigning an empty handle closes the reserve, which frees the descriptor the next accept
      // needs.
      reserve_ = UniqueHandle();
      auto doomed = os::accept(handle_);
      if (doomed) {
        os::set_linger_zero(doomed->socket, true);
        // Closed before the reserve is reopened below, so that its descriptor is free for that.
        doomed->socket = UniqueHandle();
        ++batch.reset_for_want_of_descriptors;
      }
      reserve_ = os::open_reserve();
      if (!doomed) {
        // Another thread took the freed descriptor first, or the queue has
        // emptied meanwhile.
        batch.descriptors_exhausted = os::out_of_descriptors(doomed.error());
        return batch;
      }
      // Back to an ordinary accept, since a descriptor may have come free meanwhile; if not, the
      // reserve serves again.
      continue;
    }
    if (reset_by_default_) os::set_linger_zero(connection->socket, true);
    const auto& theirs = connection->peer;
    // Asked before the socket moves into its stream. An unknown address at either end gives false.
    const bool same_user = ours && theirs && os::held_by_our_user(*theirs, *ours);
    batch.accepted.push_back(Accepted{TcpStream(std::move(connection->socket)), same_user});
  }
}

// ---- SocketWaiter ----

Result<SocketWaiter> SocketWaiter::create() {
  auto channel = os::open_wake_channel();
  if (!channel) return std::unexpected(std::move(channel.error()));
  return SocketWaiter(std::move(*channel));
}

Result<SocketWaiter::Ready> SocketWaiter::wait(const TcpListener* listener, std::span<const TcpStream* const> streams,
                                               std::optional<milliseconds> timeout) {
  // Entry 0 is the wake channel, entry 1 the listener if given, then the streams in the caller's
  // order. Entries point at the callers' handles, so those objects must stay in place during the
  // wait.
  std::vector<os::ReadWait> waits;
  waits.reserve(2 + streams.size());
  waits.push_back({&handle_});
  // An absent listener has no entry: some systems refuse an invalid socket.
  if (listener != nullptr) waits.push_back({&listener->handle_});
  const std::size_t first_stream = waits.size();
  for (const TcpStream* stream : streams) waits.push_back({&stream->handle_});

  const os::Deadline deadline = timeout ? os::Deadline(steady_clock::now() + *timeout) : std::nullopt;
  if (auto waited = os::wait_readable_any(waits, deadline); !waited) return std::unexpected(waited.error());

  Ready found;
  if (waits[0].ready) {
    found.woken = true;
    // Undrained, the channel would stay readable and make the next wait return at once.
    os::drain_wake(handle_);
  }
  // The null test comes first because without a listener entry 1 is the first stream, or does not
  // exist.
  found.listener = listener != nullptr && waits[1].ready;
  for (std::size_t i = first_stream; i < waits.size(); ++i) {
    // Turns the position back into the caller's index: with a listener, streams start at 2, so
    // entry 4 is stream 2.
    if (waits[i].ready) found.streams.push_back(i - first_stream);
  }
  return found;
}

// Touches only the channel, so a signal sent while no wait is running is still there for the next
// one.
void SocketWaiter::wake() { os::signal_wake(handle_); }

}  // namespace tandrel::platform
