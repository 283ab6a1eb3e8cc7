#include "common/wire/endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/base/clock.h"
#include "common/base/utf8.h"
#include "common/base/wait_bounds.h"
#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "common/store/registry.h"
#include "common/store/spool.h"
#include "common/store/sqlite_error.h"
#include "platform/process.h"

namespace tandrel {
namespace {

using platform::TcpListener;
using platform::TcpStream;
using std::chrono::steady_clock;

std::uint32_t clamp_to_u32(long long value) {
  constexpr long long high = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp(value, 0LL, high));
}

// Whether the recipient kept the message. The receiver never sends anything;
// it ends the connection in order once it has shown or queued the message,
// which arrives here as an orderly end of stream. A receiver that did not
// keep it (its listening socket closed with our connection still queued, a
// refused peer, a frame cut short, a queue it could not write) resets the
// connection instead. A recipient too
// busy to read within the confirmation time may still read the frame later,
// after the message has gone to its spool as well; showing a message twice
// is preferred to losing it.
bool recipient_read_frame(TcpStream& stream) {
  const auto answer = stream.read_exact(1, steady_clock::now() + wait_bounds().send_confirm);
  return answer || answer.error() == platform::Errc::peer_closed_early;
}

bool deliver_over_endpoint(const std::string& recipient, std::string_view sender, std::string_view body,
                           const std::filesystem::path& veskery) {
  const auto row = lookup_agent(recipient, veskery);
  if (!row) return false;
  const auto address = platform::parse_socket_address(row->address);
  if (!address) return false;
  auto stream = TcpStream::connect(*address, kSendConnectTimeout);
  if (!stream) {
    prune_if_dead(recipient, veskery);
    return false;
  }
  // The port may have passed from a listener that died to another program,
  // or to another listener: the row counts only while its own process holds
  // the port. Asked after connecting, so that the connection made is one
  // to the socket found.
  if (!row->pid || !platform::listening_socket_held_by(*address, *row->pid)) {
    if (row->pid) (void)unregister_agent_row(recipient, row->address, *row->pid, veskery);
    return false;
  }
  if (!write_frame(*stream, sender, body)) return false;
  return recipient_read_frame(*stream);
}

}  // namespace

std::size_t held_connection_limit(std::optional<std::size_t> descriptor_limit) {
  if (!descriptor_limit) return kMaxHeldConnections;
  return std::clamp<std::size_t>(*descriptor_limit / 2, 1, kMaxHeldConnections);
}

std::expected<LocalEndpoint, std::string> LocalEndpoint::bind(const Home& home, const std::string& id,
                                                              std::chrono::milliseconds poll_wait,
                                                              IntakeHooks hooks) {
  std::filesystem::path veskery = home.veskery();
  std::filesystem::path record = info_file_of(home.listener_dir(id));

  // Every connection resets unless its message was kept, however this
  // process ends: a sender is never told "read" by a close that the system
  // made for a process that died.
  auto socket = TcpListener::bind_loopback(platform::max_listen_backlog(), true);
  if (!socket) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error().description()));
  const auto address = socket->local_address();
  if (!address) {
    return std::unexpected(fmt::format("Failed to get local address: {}", address.error().description()));
  }
  // Taking connections in starts before the address is advertised, so that
  // no sender that found the row waits on a listener nobody serves.
  const IntakeLimits limits{held_connection_limit(platform::open_descriptor_limit()), kMaxHeldBytes};
  auto intake = MessageIntake::start(std::move(*socket), kFrameReadBound, std::move(hooks), limits);
  if (!intake) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", intake.error().description()));
  if (auto registered = register_agent(id, *address, veskery); !registered) {
    return std::unexpected(fmt::format("Failed to register address: {}", sqlite::error_text(registered.error())));
  }
  return LocalEndpoint(id, std::move(veskery), std::move(record), clamp_to_u32(poll_wait.count()),
                       std::move(*intake));
}

LocalEndpoint::LocalEndpoint(std::string id, std::filesystem::path veskery_path, std::filesystem::path record_path,
                             std::uint32_t poll_wait_ms, std::unique_ptr<MessageIntake> intake)
    : id_(std::move(id)),
      veskery_path_(std::move(veskery_path)),
      record_path_(std::move(record_path)),
      poll_wait_ms_(poll_wait_ms),
      intake_(std::move(intake)) {}

bool LocalEndpoint::wait_for_arrivals(int timeout_ms) {
  return intake_ && intake_->wait(std::chrono::milliseconds(std::max(timeout_ms, 0)));
}

std::vector<Arrival> LocalEndpoint::take_arrivals() {
  if (!intake_) return {};
  return intake_->take();
}

std::optional<std::string> LocalEndpoint::intake_fault() {
  if (!intake_) return std::nullopt;
  return intake_->fault();
}

void LocalEndpoint::remove_own_row() {
  if (intake_) (void)unregister_agent_row(id_, intake_->address(), platform::current_pid(), veskery_path_);
}

void LocalEndpoint::unregister() {
  remove_own_row();
  unregistered_ = true;
}

void LocalEndpoint::retire() {
  remove_own_row();
  mark_own_record_busy(record_path_, platform::current_pid());
  unregistered_ = true;
}

void LocalEndpoint::release() noexcept {
  if (unregistered_) return;
  // Closing is best effort, like retiring; nothing may escape a destructor.
  try {
    retire();
  } catch (...) {
  }
  unregistered_ = true;
}

LocalEndpoint::~LocalEndpoint() { release(); }

platform::Result<void> write_frame(TcpStream& stream, std::string_view sender, std::string_view body) {
  return stream.write_all(encode_frame(frame_reply_to(sender, body) + "\n"));
}

std::optional<SendReceipt> refusal_of(std::string_view sender, std::string_view body) {
  const auto refused = [](const std::string& reason) {
    return SendReceipt{SendReceipt::Status::refused, 0, 0, platform::make_error(platform::Errc::malformed, reason)};
  };
  if (!is_valid_utf8(sender) || !is_valid_utf8(body)) return refused("the message is not valid UTF-8 text");
  // frame_reply_to(sender, body) and a line feed.
  constexpr std::size_t kPrefix = std::string_view("__REPLY_TO__:").size();
  const std::size_t payload = (sender.empty() ? 0 : kPrefix + sender.size() + 1) + body.size() + 1;
  if (payload > kMaxFrameBytes) {
    return refused(
        fmt::format("the message is {} bytes long, more than a listener takes ({})", payload, kMaxFrameBytes));
  }
  return std::nullopt;
}

SendReceipt send_to_agent(const Home& home, const std::string& recipient, std::string_view sender,
                          std::string_view body) {
  // A listener would refuse it for what it is, and a spool is no place for
  // a message that no listener can show.
  if (auto refused = refusal_of(sender, body)) return *refused;
  const std::filesystem::path veskery = home.veskery();
  if (deliver_over_endpoint(recipient, sender, body, veskery)) return SendReceipt{SendReceipt::Status::read, 0, 0, {}};
  const std::filesystem::path perch = home.perch(recipient).dir;
  const std::int64_t now = now_secs();
  auto queued = enqueue_message(perch, sender, body, now);
  if (!queued) {
    // The spool's own code, busy say, with the whole reason as the context.
    platform::Error error = std::move(queued.error());
    error.context = "cannot queue in " + path_text(perch) + ": " + sqlite::error_text(error);
    return SendReceipt{SendReceipt::Status::failed, 0, 0, std::move(error)};
  }
  return SendReceipt{SendReceipt::Status::queued, count_pending(perch, now).value_or(0), *queued, {}};
}

}  // namespace tandrel
