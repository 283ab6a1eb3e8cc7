// Takes messages in on a listening socket, apart from the poll loop: its own
// thread accepts every pending connection as soon as it is pending, checks
// the peer's owner right there, and reads the frames of many connections at
// once without blocking, each within its own time bound. A stalled, idle or
// slow peer delays no other sender.
//
// A completed frame is handed on together with its connection (an Arrival),
// still open: the receiver ends it in order only once it has kept the
// message, which is how the sender learns that it was delivered, and resets
// it otherwise. Arrivals are handed on in the order their frames completed.
//
// Thread safety: take(), wait() and the destructor may be called from any one
// thread; the hooks run on the intake's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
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

// The connection a message came on, kept open until the receiver decides. A
// receipt neither acknowledged nor refused refuses when it goes away, so that
// no sender takes a message that nobody kept for a delivered one.
class Receipt {
 public:
  // A receipt for a message that came on no connection: nobody to tell.
  Receipt() = default;
  explicit Receipt(platform::TcpStream stream) : stream_(std::move(stream)) {}

  // Ends the connection in order: the message was kept.
  void acknowledge();
  // Resets the connection: the message was not taken.
  void refuse();

  Receipt(Receipt&& other) noexcept : stream_(std::exchange(other.stream_, std::nullopt)) {}
  Receipt& operator=(Receipt&& other) noexcept {
    if (this != &other) {
      refuse();
      stream_ = std::exchange(other.stream_, std::nullopt);
    }
    return *this;
  }
  ~Receipt();

 private:
  std::optional<platform::TcpStream> stream_;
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

struct IntakeHooks {
  // After one or more arrivals were queued. Must be quick and thread-safe.
  std::function<void()> on_message_ready;
  // After a connection was refused.
  std::function<void(const Refusal&)> on_refused;
};

class MessageIntake {
 public:
  // Starts taking connections from listener, which the intake owns from now
  // on. read_bound is how long each connection has to deliver its frame.
  static platform::Result<std::unique_ptr<MessageIntake>> start(platform::TcpListener listener,
                                                               std::chrono::milliseconds read_bound,
                                                               IntakeHooks hooks);

  // Every arrival completed so far, oldest first; empty when there is none.
  std::vector<Arrival> take();

  // Waits up to timeout for an arrival to be ready; whether one is.
  bool wait(std::chrono::milliseconds timeout);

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
                std::chrono::milliseconds read_bound, IntakeHooks hooks);
  void run();
  void accept_pending(std::vector<Connection>& connections);
  void refuse(Connection& connection, std::string reason);

  platform::TcpListener listener_;
  platform::SocketWaiter waiter_;
  const std::string address_;
  const std::chrono::milliseconds read_bound_;
  const IntakeHooks hooks_;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Arrival> arrivals_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tandrel
