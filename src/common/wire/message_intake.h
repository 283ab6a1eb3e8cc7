// Takes messages in on a listening socket, apart from the poll loop: its own
// thread accepts every pending connection as soon as it is pending, checks
// the peer's owner right there, and reads the frames of many connections at
// once without blocking, each within its own time bound. A stalled, idle or
// slow peer delays no other sender.
//
// A completed frame is handed on together with its connection (an Arrival),
// still open: the receiver ends it in order only once it has kept the
// message, which is how the sender learns that it was delivered. Every
// connection resets otherwise, however it goes: refused, dropped, or closed
// by the system because the process died. Arrivals are handed on in the
// order their frames completed.
//
// What the intake holds is bounded: connections (being read, or handed on
// and not yet kept) and the bytes their frames announce. Past a bound a new
// connection, or a frame that would not fit, is reset at once, and the
// hooks hear of it once, not once per connection; when room frees the intake
// takes connections again. A process out of descriptors costs no spinning
// either: a connection that cannot be held is reset.
//
// The intake's thread never writes output and never lets an exception out:
// a fault stops the intake (every connection it holds resets) and is told
// by fault().
//
// Thread safety: take(), wait(), fault() and the destructor may be called
// from any one thread; the hooks run on the intake's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/socket.h"

namespace tandrel {

// What the intake holds, shared with the receipts that hold part of it.
struct IntakeHoldings {
  std::atomic<std::size_t> connections = 0;
  std::atomic<std::size_t> bytes = 0;
};

// The connection a message came on, kept open until the receiver decides. A
// receipt neither acknowledged nor refused refuses when it goes away, so that
// no sender takes a message that nobody kept for a delivered one.
class Receipt {
 public:
  // A receipt for a message that came on no connection: nobody to tell.
  Receipt() = default;
  // holdings, when given, counts this connection and its bytes until the
  // receipt is settled.
  explicit Receipt(platform::TcpStream stream, std::shared_ptr<IntakeHoldings> holdings = nullptr,
                   std::size_t bytes = 0)
      : stream_(std::move(stream)), holdings_(std::move(holdings)), bytes_(bytes) {}

  // Ends the connection in order: the message was kept.
  void acknowledge();
  // Resets the connection: the message was not taken.
  void refuse();

  Receipt(Receipt&& other) noexcept
      : stream_(std::exchange(other.stream_, std::nullopt)),
        holdings_(std::move(other.holdings_)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  Receipt& operator=(Receipt&& other) noexcept {
    if (this != &other) {
      refuse();
      stream_ = std::exchange(other.stream_, std::nullopt);
      holdings_ = std::move(other.holdings_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~Receipt();

 private:
  void release() noexcept;

  std::optional<platform::TcpStream> stream_;
  std::shared_ptr<IntakeHoldings> holdings_;
  std::size_t bytes_ = 0;
};

struct Arrival {
  std::string text;  // the frame's payload
  Receipt receipt;
};

// A connection refused by the intake itself, already reset.
struct Refusal {
  std::optional<std::string> sender;  // known when the payload was read far enough
  std::string reason;
};

// A bound reached (new connections are reset from now on), or room again.
struct LimitNotice {
  bool reached = false;
  std::string what;          // reached: which bound, in words
  std::size_t reset = 0;     // room again: how many connections were reset meanwhile
};

struct IntakeHooks {
  // After one or more arrivals were queued, and after a fault stopped the
  // intake. Must be quick and thread-safe.
  std::function<void()> on_message_ready;
  // After a connection was refused. Must be quick; it may not write output
  // (a stream that blocks would hold the intake up).
  std::function<void(const Refusal&)> on_refused;
  // When a bound is reached and when there is room again; as on_refused.
  std::function<void(const LimitNotice&)> on_limit;
};

struct IntakeLimits {
  std::size_t connections = 1024;        // held at once, being read or not yet kept
  std::size_t bytes = 64 * 1024 * 1024;  // announced by the frames of those connections
};

class MessageIntake {
 public:
  // Starts taking connections from listener, which the intake owns from now
  // on; it should reset its connections by default (see TcpListener). Each
  // connection has read_bound to deliver its frame.
  static platform::Result<std::unique_ptr<MessageIntake>> start(platform::TcpListener listener,
                                                               std::chrono::milliseconds read_bound,
                                                               IntakeHooks hooks, IntakeLimits limits = {});

  // Every arrival completed so far, oldest first; empty when there is none.
  std::vector<Arrival> take();

  // Waits up to timeout for an arrival to be ready; whether one is.
  bool wait(std::chrono::milliseconds timeout);

  // What stopped the intake's thread, once a fault has; nullopt while it runs.
  std::optional<std::string> fault();

  // The listener's address, "127.0.0.1:PORT".
  const std::string& address() const { return address_; }

  // Stops the thread. Connections still being read and arrivals not taken
  // are reset; connections not yet accepted are reset by the listener's
  // close.
  ~MessageIntake();

  MessageIntake(const MessageIntake&) = delete;
  MessageIntake& operator=(const MessageIntake&) = delete;

 private:
  struct Connection;

  MessageIntake(platform::TcpListener listener, platform::SocketWaiter waiter, std::string address,
                std::chrono::milliseconds read_bound, IntakeHooks hooks, IntakeLimits limits);
  void run() noexcept;
  void serve();
  void accept_pending(std::vector<Connection>& connections);
  void read_ready(std::vector<Connection>& connections, const std::vector<std::size_t>& ready);
  bool admit(Connection& connection);
  void refuse(Connection& connection, std::string reason);
  void limit_reached(std::string what, std::size_t reset = 1);
  void room_again();

  platform::TcpListener listener_;
  platform::SocketWaiter waiter_;
  const std::string address_;
  const std::chrono::milliseconds read_bound_;
  const IntakeHooks hooks_;
  const IntakeLimits limits_;
  const std::shared_ptr<IntakeHoldings> holdings_ = std::make_shared<IntakeHoldings>();

  // Owned by the intake's thread.
  bool limited_ = false;
  std::size_t reset_while_limited_ = 0;
  std::optional<std::chrono::steady_clock::time_point> listener_rests_until_;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Arrival> arrivals_;
  std::optional<std::string> fault_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tandrel
