/*
 * Receives framed messages over TCP on a thread of its own and hands them to the owner together
 * with the still open connection. run() accepts connections, feeds their bytes to a decoder each,
 * and moves whole messages into arrivals_, which the owner empties with take(). Only the queue and
 * the stop flag are shared between the threads, both under mutex_. Each arrival carries a Receipt:
 * acknowledging it closes the connection normally, while dropping it resets the connection, so the
 * sender can tell the two outcomes apart.
 */
#include "common/message_intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/clock.h"
#include "common/frame_decoder.h"
#include "common/spool.h"
#include "common/utf8.h"

namespace tandrel {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

void Receipt::acknowledge() { stream_.reset(); }

// Does nothing once the stream is gone, which lets the destructor call it after acknowledge()
// without resetting a connection already closed normally.
void Receipt::refuse() {
  if (stream_) stream_->reset_on_close();
  stream_.reset();
}

Receipt::~Receipt() { refuse(); }

// Lives only in run()'s vector and is touched by the intake thread alone, so it needs no lock.
struct MessageIntake::Connection {
  platform::TcpStream stream;
  steady_clock::time_point deadline;
  FrameDecoder decoder;
  std::size_t received = 0;
  enum class Fate { reading, complete, refused } fate = Fate::reading;
};

namespace {

// The sender named in a payload that was read whole but cannot be shown.
std::optional<std::string> sender_of(const std::string& payload) {
  // The payload comes here because it is not valid UTF-8, so it is repaired before the sender is
  // split off.
  std::string from = split_reply_to(to_valid_utf8(payload)).from_id;
  if (from.empty()) return std::nullopt;
  return from;
}

}  // namespace

// Everything that can return an error happens before the constructor, which starts the thread. The
// address is read while the listener is still here, before it is moved away.
platform::Result<std::unique_ptr<MessageIntake>> MessageIntake::start(platform::TcpListener listener,
                                                                      milliseconds read_bound, IntakeHooks hooks) {
  auto waiter = platform::SocketWaiter::create();
  if (!waiter) return std::unexpected(waiter.error());
  auto address = listener.local_address();
  if (!address) return std::unexpected(address.error());
  return std::unique_ptr<MessageIntake>(
      new MessageIntake(std::move(listener), std::move(*waiter), std::move(*address), read_bound, std::move(hooks)));
}

// Members are initialized in declaration order, whatever this list says, so thread_ must be
// declared after every member that run() uses.
MessageIntake::MessageIntake(platform::TcpListener listener, platform::SocketWaiter waiter, std::string address,
                             milliseconds read_bound, IntakeHooks hooks)
    : listener_(std::move(listener)),
      waiter_(std::move(waiter)),
      address_(std::move(address)),
      read_bound_(read_bound),
      hooks_(std::move(hooks)),
      thread_([this] { run(); }) {}

MessageIntake::~MessageIntake() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // With no connection open the thread waits without a timeout, so join() could block forever
  // without this. The flag is set first so that the woken loop sees it.
  waiter_.wake();
  thread_.join();
  // Arrivals not taken reset their connections as they go.
}

std::vector<Arrival> MessageIntake::take() {
  std::lock_guard lock(mutex_);
  std::vector<Arrival> taken(std::make_move_iterator(arrivals_.begin()), std::make_move_iterator(arrivals_.end()));
  arrivals_.clear();
  return taken;
}

// Only reports that something is queued; take() still has to fetch it. The predicate covers
// arrivals queued before the call and spurious wakeups.
bool MessageIntake::wait(milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return ready_.wait_for(lock, timeout, [this] { return !arrivals_.empty(); });
}

// Marks the connection; the stream is closed later, when run() erases it. A sender is looked up
// only for not_utf8, where the payload was read whole. The hook runs on the intake thread without
// mutex_ held, and must not destroy the intake, whose destructor joins this thread.
void MessageIntake::refuse(Connection& connection, std::string reason) {
  connection.stream.reset_on_close();
  connection.fate = Connection::Fate::refused;
  std::optional<std::string> sender;
  if (connection.decoder.state() == FrameDecoder::State::not_utf8) sender = sender_of(connection.decoder.payload());
  if (hooks_.on_refused) hooks_.on_refused(Refusal{std::move(sender), std::move(reason)});
}

void MessageIntake::accept_pending(std::vector<Connection>& connections) {
  // The owners are asked for as the connections are taken: the system
  // forgets the owner of a socket soon after its process closes it, and a
  // sender may close right after writing.
  for (platform::TcpListener::Accepted& accepted : listener_.accept_pending()) {
    if (!accepted.same_user) {
      accepted.stream.reset_on_close();
      if (hooks_.on_refused) hooks_.on_refused(Refusal{std::nullopt, "the peer runs as another user, or as nobody known"});
      continue;
    }
    // The deadline is fixed at acceptance and not extended by later bytes: with a bound of 2000
    // ms, a sender that trickles data still has 2000 ms in total.
    connections.push_back(Connection{std::move(accepted.stream), clock().monotonic_now() + read_bound_, {}, 0});
  }
}

void MessageIntake::run() {
  std::vector<Connection> connections;
  std::array<char, 64 * 1024> buffer;
  std::vector<const platform::TcpStream*> streams;

  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }

    std::optional<milliseconds> timeout;
    if (!connections.empty()) {
      const auto first = std::min_element(connections.begin(), connections.end(), [](const auto& a, const auto& b) {
                           return a.deadline < b.deadline;
                         })->deadline;
      // Rounded up so that the wait does not end just short of the deadline: 1.2 ms left gives 2
      // ms, where 1 ms would be followed by waits of 0 ms in a busy loop. A deadline already past
      // gives 0.
      timeout = std::chrono::ceil<milliseconds>(std::max(first - clock().monotonic_now(), steady_clock::duration{}));
    }
    // Rebuilt each round because adding and erasing connections moves them, which leaves old
    // pointers dangling. The order matches connections, so the indexes the waiter returns apply to
    // both.
    streams.clear();
    for (const Connection& connection : connections) streams.push_back(&connection.stream);
    const auto ready = waiter_.wait(&listener_, streams, timeout);
    if (!ready) continue;  // EINTR is handled inside; any other error is momentary

    std::vector<std::size_t> to_read = ready->streams;
    const std::size_t known = connections.size();
    if (ready->listener) accept_pending(connections);
    // A new connection's frame is usually there already: read it now rather
    // than after one more wait.
    for (std::size_t i = known; i < connections.size(); ++i) to_read.push_back(i);

    for (const std::size_t index : to_read) {
      Connection& connection = connections[index];
      // Reads until the socket has nothing more or the connection's fate is decided. The buffer
      // serves all connections, so the decoder must keep what it needs before feed returns.
      for (;;) {
        const auto got = connection.stream.read_some(buffer);
        if (!got) {
          if (got.error() == std::errc::operation_would_block) break;
          refuse(connection, got.error().message());
          break;
        }
        // The sender closed before its frame was whole, since a complete frame leaves the loop
        // earlier. With 10 bytes received and 90 missing the text says "10 of 100 bytes".
        if (*got == 0) {
          refuse(connection, fmt::format("the sender closed after {} of {} bytes", connection.received,
                                         connection.received + connection.decoder.missing()));
          break;
        }
        connection.received += *got;
        connection.decoder.feed(std::string_view(buffer.data(), *got));
        const auto state = connection.decoder.state();
        if (state == FrameDecoder::State::need_more) continue;
        if (state == FrameDecoder::State::complete) {
          connection.fate = Connection::Fate::complete;
        } else if (state == FrameDecoder::State::too_large) {
          refuse(connection, fmt::format("Message too large: {} bytes", connection.decoder.length()));
        } else {
          refuse(connection, "Message is not valid UTF-8");
        }
        break;
      }
    }

    // Deadlines are tested after reading, so a frame completed in this round is accepted even if
    // its time has just run out.
    const auto now = clock().monotonic_now();
    for (Connection& connection : connections) {
      if (connection.fate == Connection::Fate::reading && now >= connection.deadline) {
        refuse(connection, fmt::format("the frame was not whole within {} ms ({} of {} bytes)", read_bound_.count(),
                                       connection.received, connection.received + connection.decoder.missing()));
      }
    }

    std::vector<Arrival> completed;
    // Each decided connection leaves here. A complete one passes its open stream to the Receipt,
    // so its sender waits for the owner's verdict; a refused one is destroyed, which closes it
    // with the reset already requested.
    std::erase_if(connections, [&](Connection& connection) {
      if (connection.fate == Connection::Fate::reading) return false;
      if (connection.fate == Connection::Fate::complete) {
        completed.push_back(Arrival{connection.decoder.take_payload(), Receipt(std::move(connection.stream))});
      }
      return true;
    });
    if (completed.empty()) continue;
    {
      std::lock_guard lock(mutex_);
      for (Arrival& arrival : completed) arrivals_.push_back(std::move(arrival));
    }
    // Both notifications come after the lock is released, so on_message_ready may itself call
    // take().
    ready_.notify_all();
    if (hooks_.on_message_ready) hooks_.on_message_ready();
  }
  // Connections still being read are reset: their senders learn that nothing
  // was taken.
  for (Connection& connection : connections) connection.stream.reset_on_close();
}

}  // namespace tandrel
