#include "common/endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/home.h"
#include "common/listener_record.h"
#include "common/perch_path.h"
#include "common/registry.h"
#include "common/spool.h"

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
  const auto answer = stream.read_exact(1, steady_clock::now() + kSendConfirmTimeout);
  return answer || answer.error() == platform::Errc::peer_closed_early;
}

bool deliver_over_endpoint(const std::string& recipient, std::string_view sender, std::string_view body,
                           const std::filesystem::path& veskery) {
  const auto address_text = lookup_agent_address(recipient, veskery);
  if (!address_text) return false;
  const auto address = platform::parse_socket_address(*address_text);
  if (!address) return false;
  auto stream = TcpStream::connect(*address, kSendConnectTimeout);
  if (!stream) {
    prune_if_dead(recipient, veskery);
    return false;
  }
  if (!write_frame(*stream, sender, body)) return false;
  return recipient_read_frame(*stream);
}

}  // namespace

std::expected<LocalEndpoint, std::string> LocalEndpoint::bind(const std::string& id,
                                                              std::chrono::milliseconds poll_wait,
                                                              IntakeHooks hooks) {
  std::filesystem::path veskery = veskery_dir();
  std::filesystem::path record = listener_info_path(id);

  auto socket = TcpListener::bind_loopback(kListenBacklog);
  if (!socket) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error().description()));
  const auto address = socket->local_address();
  if (!address) {
    return std::unexpected(fmt::format("Failed to get local address: {}", address.error().description()));
  }
  // Taking connections in starts before the address is advertised, so that
  // no sender that found the row waits on a listener nobody serves.
  auto intake = MessageIntake::start(std::move(*socket), kFrameReadBound, std::move(hooks));
  if (!intake) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", intake.error().description()));
  if (auto registered = register_agent(id, *address, veskery); !registered) {
    return std::unexpected(fmt::format("Failed to register address: {}", registered.error()));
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

void LocalEndpoint::unregister() {
  (void)unregister_agent(id_, veskery_path_);
  unregistered_ = true;
}

void LocalEndpoint::retire() {
  (void)unregister_agent(id_, veskery_path_);
  mark_record_busy(record_path_);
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

LocalEndpoint::LocalEndpoint(LocalEndpoint&& other) noexcept
    : id_(std::move(other.id_)),
      veskery_path_(std::move(other.veskery_path_)),
      record_path_(std::move(other.record_path_)),
      poll_wait_ms_(other.poll_wait_ms_),
      intake_(std::move(other.intake_)),
      unregistered_(other.unregistered_) {
  other.unregistered_ = true;
}

LocalEndpoint& LocalEndpoint::operator=(LocalEndpoint&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    veskery_path_ = std::move(other.veskery_path_);
    record_path_ = std::move(other.record_path_);
    poll_wait_ms_ = other.poll_wait_ms_;
    intake_ = std::move(other.intake_);
    unregistered_ = other.unregistered_;
    other.unregistered_ = true;
  }
  return *this;
}

LocalEndpoint::~LocalEndpoint() { release(); }

platform::Result<void> write_frame(TcpStream& stream, std::string_view sender, std::string_view body) {
  return stream.write_all(encode_frame(frame_reply_to(sender, body) + "\n"));
}

SendReceipt send_to_agent(const std::string& recipient, std::string_view sender, std::string_view body) {
  const std::filesystem::path veskery = veskery_dir();
  if (deliver_over_endpoint(recipient, sender, body, veskery)) return SendReceipt{SendReceipt::Status::read, 0, 0, {}};
  const std::filesystem::path perch = perch_path(recipient);
  const auto queued = enqueue_message(perch, sender, body);
  if (!queued) {
    return SendReceipt{SendReceipt::Status::failed, 0, 0,
                       platform::make_error(std::errc::io_error, "cannot queue in " + perch.string() + ": " +
                                                                     queued.error())};
  }
  return SendReceipt{SendReceipt::Status::queued, count_pending(perch).value_or(0), *queued, {}};
}

}  // namespace tandrel
