#include "common/wire/message_intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/base/clock.h"
#include "common/base/utf8.h"
#include "common/store/spool.h"
#include "common/wire/frame_decoder.h"

namespace tandrel {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// How long the listener is left alone when the process has no descriptor
// left to take or reset a connection with: it stays readable, and looking
// again at once would spin.
constexpr milliseconds kDescriptorRest{100};
// How long to pause after a wait that failed.
constexpr milliseconds kWaitFailureRest{10};

}  // namespace

void Receipt::acknowledge() {
  if (stream_) stream_->close_in_order();
  release();
}

void Receipt::refuse() {
  if (stream_) stream_->reset_on_close();
  release();
}

void Receipt::release() noexcept {
  const bool held = stream_.has_value();
  stream_.reset();
  if (held && holdings_) {
    holdings_->connections -= 1;
    holdings_->bytes -= bytes_;
  }
  holdings_.reset();
  bytes_ = 0;
}

Receipt::~Receipt() { refuse(); }

struct MessageIntake::Connection {
  platform::TcpStream stream;
  steady_clock::time_point deadline;
  FrameDecoder decoder;
  std::size_t received = 0;
  std::size_t reserved = 0;  // bytes counted in the holdings for this frame
  enum class Fate { reading, complete, refused } fate = Fate::reading;
};

namespace {

// The sender named in a payload that was read whole but cannot be shown.
std::optional<std::string> sender_of(const std::string& payload) {
  std::string from = split_reply_to(to_valid_utf8(payload)).from_id;
  if (from.empty()) return std::nullopt;
  return from;
}

std::string bytes_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

platform::Result<std::unique_ptr<MessageIntake>> MessageIntake::start(platform::TcpListener listener,
                                                                      milliseconds read_bound, IntakeHooks hooks,
                                                                      IntakeLimits limits) {
  auto waiter = platform::SocketWaiter::create();
  if (!waiter) return std::unexpected(waiter.error());
  auto address = listener.local_address();
  if (!address) return std::unexpected(address.error());
  return std::unique_ptr<MessageIntake>(new MessageIntake(std::move(listener), std::move(*waiter), std::move(*address),
                                                          read_bound, std::move(hooks), limits));
}

MessageIntake::MessageIntake(platform::TcpListener listener, platform::SocketWaiter waiter, std::string address,
                             milliseconds read_bound, IntakeHooks hooks, IntakeLimits limits)
    : listener_(std::move(listener)),
      waiter_(std::move(waiter)),
      address_(std::move(address)),
      read_bound_(read_bound),
      hooks_(std::move(hooks)),
      limits_(limits),
      thread_([this] { run(); }) {}

MessageIntake::~MessageIntake() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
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

bool MessageIntake::wait(milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [this] { return !arrivals_.empty() || fault_; });
  return !arrivals_.empty();
}

std::optional<std::string> MessageIntake::fault() {
  std::lock_guard lock(mutex_);
  return fault_;
}

void MessageIntake::limit_reached(std::string what, std::size_t reset) {
  reset_while_limited_ += reset;
  if (limited_) return;
  limited_ = true;
  if (hooks_.on_limit) hooks_.on_limit(LimitNotice{true, std::move(what), 0});
}

void MessageIntake::room_again() {
  if (!limited_) return;
  limited_ = false;
  if (hooks_.on_limit) hooks_.on_limit(LimitNotice{false, {}, reset_while_limited_});
  reset_while_limited_ = 0;
}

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
  platform::TcpListener::AcceptedBatch batch = listener_.accept_pending();
  if (batch.reset_for_want_of_descriptors > 0) {
    limit_reached("every descriptor the process may open", batch.reset_for_want_of_descriptors);
  }
  if (batch.descriptors_exhausted) {
    limit_reached("every descriptor the process may open", 0);
    listener_rests_until_ = clock().monotonic_now() + kDescriptorRest;
  }
  for (platform::TcpListener::Accepted& accepted : batch.accepted) {
    if (!accepted.same_user) {
      accepted.stream.reset_on_close();
      if (hooks_.on_refused) {
        hooks_.on_refused(Refusal{std::nullopt, "the peer runs as another user, or as nobody known"});
      }
      continue;
    }
    if (holdings_->connections >= limits_.connections) {
      accepted.stream.reset_on_close();
      limit_reached(fmt::format("{} connections", limits_.connections));
      continue;
    }
    if (holdings_->bytes >= limits_.bytes) {
      accepted.stream.reset_on_close();
      limit_reached(fmt::format("{} of messages not yet kept", bytes_text(limits_.bytes)));
      continue;
    }
    room_again();
    holdings_->connections += 1;
    connections.push_back(Connection{std::move(accepted.stream), clock().monotonic_now() + read_bound_, {}, 0, 0});
  }
}

// Counts the frame's announced length in the holdings once it is known; a
// frame that does not fit is refused.
bool MessageIntake::admit(Connection& connection) {
  if (connection.reserved > 0 || !connection.decoder.has_length()) return true;
  const std::size_t length = connection.decoder.length();
  if (length == 0) return true;
  if (holdings_->bytes + length > limits_.bytes) {
    limit_reached(fmt::format("{} of messages not yet kept", bytes_text(limits_.bytes)));
    refuse(connection, fmt::format("the listener holds {} of messages not yet kept, the most it holds",
                                   bytes_text(limits_.bytes)));
    return false;
  }
  holdings_->bytes += length;
  connection.reserved = length;
  return true;
}

void MessageIntake::read_ready(std::vector<Connection>& connections, const std::vector<std::size_t>& ready) {
  std::array<char, 64 * 1024> buffer;
  for (const std::size_t index : ready) {
    Connection& connection = connections[index];
    for (;;) {
      const auto got = connection.stream.read_some(buffer);
      if (!got) {
        if (got.error() == std::errc::operation_would_block) break;
        refuse(connection, got.error().message());
        break;
      }
      if (*got == 0) {
        refuse(connection, fmt::format("the sender closed after {} of {} bytes", connection.received,
                                       connection.received + connection.decoder.missing()));
        break;
      }
      connection.received += *got;
      connection.decoder.feed(std::string_view(buffer.data(), *got));
      const auto state = connection.decoder.state();
      if (state == FrameDecoder::State::need_more) {
        if (!admit(connection)) break;
        continue;
      }
      if (state == FrameDecoder::State::complete) {
        if (admit(connection)) connection.fate = Connection::Fate::complete;
      } else if (state == FrameDecoder::State::too_large) {
        refuse(connection, fmt::format("Message too large: {} bytes", connection.decoder.length()));
      } else {
        refuse(connection, "Message is not valid UTF-8");
      }
      break;
    }
  }
}

void MessageIntake::run() noexcept {
  try {
    serve();
  } catch (const std::exception& fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault.what();
  } catch (...) {
    std::lock_guard lock(mutex_);
    fault_ = "unknown fault";
  }
  // Whoever waits for arrivals learns of the fault now rather than at the
  // end of its wait.
  ready_.notify_all();
  try {
    if (hooks_.on_message_ready) hooks_.on_message_ready();
  } catch (...) {
  }
}

void MessageIntake::serve() {
  std::vector<Connection> connections;
  std::vector<const platform::TcpStream*> streams;

  // However the loop ends, a connection still being read resets as it goes
  // (the listener resets by default), and gives back what it held.
  struct GiveBack {
    std::vector<Connection>& connections;
    IntakeHoldings& holdings;
    ~GiveBack() {
      for (Connection& connection : connections) {
        connection.stream.reset_on_close();
        holdings.connections -= 1;
        holdings.bytes -= connection.reserved;
      }
    }
  } give_back{connections, *holdings_};
  listener_.prepare_owner_checks();

  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }

    const auto now = clock().monotonic_now();
    if (listener_rests_until_ && now >= *listener_rests_until_) listener_rests_until_.reset();
    std::optional<steady_clock::time_point> wake_at = listener_rests_until_;
    for (const Connection& connection : connections) {
      if (!wake_at || connection.deadline < *wake_at) wake_at = connection.deadline;
    }
    std::optional<milliseconds> timeout;
    if (wake_at) timeout = std::chrono::ceil<milliseconds>(std::max(*wake_at - now, steady_clock::duration{}));
    streams.clear();
    for (const Connection& connection : connections) streams.push_back(&connection.stream);
    const auto ready = waiter_.wait(listener_rests_until_ ? nullptr : &listener_, streams, timeout);
    if (!ready) {
      // EINTR is handled inside; any other error is momentary (no memory
      // for the wait, say), and trying again at once would spin.
      std::this_thread::sleep_for(kWaitFailureRest);
      continue;
    }

    std::vector<std::size_t> to_read = ready->streams;
    const std::size_t known = connections.size();
    if (ready->listener) accept_pending(connections);
    // A new connection's frame is usually there already: read it now rather
    // than after one more wait.
    for (std::size_t i = known; i < connections.size(); ++i) to_read.push_back(i);
    read_ready(connections, to_read);

    const auto after = clock().monotonic_now();
    for (Connection& connection : connections) {
      if (connection.fate == Connection::Fate::reading && after >= connection.deadline) {
        refuse(connection, fmt::format("the frame was not whole within {} ms ({} of {} bytes)", read_bound_.count(),
                                       connection.received, connection.received + connection.decoder.missing()));
      }
    }

    std::vector<Arrival> completed;
    // Reserved first, so that nothing below can fail half-way through.
    completed.reserve(connections.size());
    std::erase_if(connections, [&](Connection& connection) {
      if (connection.fate == Connection::Fate::reading) return false;
      if (connection.fate == Connection::Fate::complete) {
        // The receipt holds the connection and its bytes from now on.
        completed.push_back(Arrival{connection.decoder.take_payload(),
                                    Receipt(std::move(connection.stream), holdings_, connection.reserved)});
      } else {
        holdings_->connections -= 1;
        holdings_->bytes -= connection.reserved;
      }
      return true;
    });
    if (completed.empty()) continue;
    {
      std::lock_guard lock(mutex_);
      for (Arrival& arrival : completed) arrivals_.push_back(std::move(arrival));
    }
    ready_.notify_all();
    if (hooks_.on_message_ready) hooks_.on_message_ready();
  }
}

}  // namespace tandrel
