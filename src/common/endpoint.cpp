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
#include "common/utf8.h"

namespace tandrel {
namespace {

using platform::TcpListener;
using platform::TcpStream;
using std::chrono::steady_clock;

constexpr int kListenBacklog = 128;

std::uint32_t clamp_to_u32(long long value) {
  constexpr long long high = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp(value, 0LL, high));
}

// Whether the recipient read the frame. The receiver never sends anything; it
// closes the connection once it has read the whole frame, which arrives here
// as an orderly end of stream. A receiver that goes away without reading it
// (its listening socket closed with our connection still queued, a refused
// peer, a frame cut short) resets the connection instead. A recipient too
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
                                                              std::chrono::milliseconds poll_wait) {
  std::filesystem::path veskery = veskery_dir();
  std::filesystem::path record = listener_info_path(id);

  auto socket = TcpListener::bind_loopback(kListenBacklog);
  if (!socket) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error().description()));
  const auto address = socket->local_address();
  if (!address) {
    return std::unexpected(fmt::format("Failed to get local address: {}", address.error().description()));
  }
  if (auto registered = register_agent(id, *address, veskery); !registered) {
    return std::unexpected(fmt::format("Failed to register address: {}", registered.error()));
  }
  return LocalEndpoint(id, std::move(veskery), std::move(record), clamp_to_u32(poll_wait.count()),
                       std::move(*socket));
}

LocalEndpoint::LocalEndpoint(std::string id, std::filesystem::path veskery_path, std::filesystem::path record_path,
                             std::uint32_t poll_wait_ms, TcpListener socket)
    : id_(std::move(id)),
      veskery_path_(std::move(veskery_path)),
      record_path_(std::move(record_path)),
      poll_wait_ms_(poll_wait_ms),
      socket_(std::move(socket)) {}

bool LocalEndpoint::wait_readable(int timeout_ms) const {
  return socket_.wait_readable(std::chrono::milliseconds(std::max(timeout_ms, 0)));
}

std::optional<std::string> LocalEndpoint::accept_message() {
  platform::Result<TcpStream> stream = socket_.accept();
  if (!stream) return std::nullopt;
  // A frame that is not read whole is refused with a reset: an orderly close
  // tells a sender that waits for it that its frame was read, even when the
  // frame, or its rest, arrives only after the close.
  // Only processes of our own user may hand us messages; others are refused
  // unread.
  if (!stream->peer_is_same_user()) {
    stream->reset_on_close();
    return std::nullopt;
  }
  auto text = read_frame(*stream, steady_clock::now() + kFrameReadBound);
  if (!text) {
    // A frame read whole but not UTF-8 is refused for what it says; sent to
    // the spool instead it could never be shown either.
    if (text.error() != platform::Errc::malformed) stream->reset_on_close();
    return std::nullopt;
  }
  return std::move(*text);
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
      socket_(std::move(other.socket_)),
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
    socket_ = std::move(other.socket_);
    unregistered_ = other.unregistered_;
    other.unregistered_ = true;
  }
  return *this;
}

LocalEndpoint::~LocalEndpoint() { release(); }

platform::Result<std::string> read_frame(TcpStream& stream, steady_clock::time_point deadline) {
  const auto prefix = stream.read_exact(4, deadline);
  if (!prefix) return std::unexpected(prefix.error());
  std::uint32_t length = 0;
  for (const char byte : *prefix) length = (length << 8) | static_cast<std::uint8_t>(byte);
  if (length > kMaxFrameBytes) {
    return std::unexpected(platform::make_error(platform::Errc::too_large, fmt::format("frame of {} bytes", length)));
  }

  auto payload = stream.read_exact(length, deadline);
  if (!payload) return std::unexpected(payload.error());
  if (!is_valid_utf8(*payload)) return std::unexpected(platform::make_error(platform::Errc::malformed, "frame not UTF-8"));
  return std::move(*payload);
}

platform::Result<void> write_frame(TcpStream& stream, std::string_view sender, std::string_view body) {
  const std::string payload = frame_reply_to(sender, body) + "\n";
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame += payload;
  return stream.write_all(frame);
}

void send_to_agent(const std::string& recipient, std::string_view sender, std::string_view body) {
  const std::filesystem::path veskery = veskery_dir();
  if (deliver_over_endpoint(recipient, sender, body, veskery)) return;
  (void)enqueue_message(perch_path(recipient), sender, body);
}

}  // namespace tandrel
