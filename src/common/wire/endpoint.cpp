#include "common/wire/endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/base/clock.h"
#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "common/store/registry.h"
#include "common/store/spool.h"
#include "common/store/sqlite_error.h"
#include "common/wire/message_frame.h"
#include "platform/process.h"

namespace tandrel {
namespace {

using platform::TcpListener;
using platform::TcpStream;

std::uint32_t clamp_to_u32(long long value) {
  constexpr long long high = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp(value, 0LL, high));
}

// Registers the row. A registry that cannot serve as one at all (garbage, a
// truncated file, something that is no file) would refuse every listener of
// the home for good: it is set aside and the row goes into a fresh one, which
// the other running listeners join again as they notice
// (LocalEndpoint::keep_registered).
platform::Result<void> register_in_usable_registry(const std::string& id, const std::string& address,
                                                   const std::filesystem::path& veskery,
                                                   std::optional<RegistryAside>& aside) {
  const std::optional<platform::FileStamp> seen = registry_identity(veskery);
  auto registered = register_agent(id, address, veskery);
  if (registered || !seen || !registry_unusable(registered.error())) return registered;
  const std::string why = sqlite::error_text(registered.error());
  // Another listener that met the same file may have replaced it already:
  // then the path names a fresh registry and is left alone.
  auto moved = set_registry_aside(veskery, *seen);
  if (moved) aside = RegistryAside{registry_file_in(veskery), *moved, why};
  auto again = register_agent(id, address, veskery);
  if (!again && !moved) {
    // The reason it was not set aside belongs with the failure.
    again.error().context = sqlite::error_text(again.error()) + " (not set aside: " + moved.error() + ")";
  }
  return again;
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
  std::optional<RegistryAside> aside;
  if (auto registered = register_in_usable_registry(id, *address, veskery, aside); !registered) {
    return std::unexpected(fmt::format("Failed to register address: {}", sqlite::error_text(registered.error())));
  }
  LocalEndpoint endpoint(id, std::move(veskery), std::move(record), clamp_to_u32(poll_wait.count()),
                         std::move(*intake));
  endpoint.registry_aside_ = std::move(aside);
  return endpoint;
}

// The row itself is looked for, not the file's identity: a registry that
// was removed and made again often gets the number of the file it replaces
// (file systems hand a freed number out again at once), and would pass for
// the one registered in.
bool LocalEndpoint::keep_registered() {
  if (unregistered_ || !intake_) return false;
  // The row goes in again, unless it is there or a later listener of the id
  // has written its own.
  return register_agent_if_absent(id_, intake_->address(), veskery_path_).has_value();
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

platform::Result<void> write_frame(TcpStream& stream, std::string_view sender, std::string_view body,
                                   std::string_view msg_id, std::string_view re) {
  // Up to this size the frame is made whole and written at once: one write,
  // one segment.
  constexpr std::size_t kWholeFrame = 64 * 1024;
  std::string head = frame_message(sender, msg_id, re, "");
  const std::size_t payload = head.size() + body.size() + 1;
  if (payload <= kWholeFrame) return stream.write_all(encode_frame(frame_message(sender, msg_id, re, body) + "\n"));
  // A large body is written from where it is, not copied into a frame: the
  // length and the sender's line first, then the body, and its last part
  // with the closing line feed, so that the last write is no small one for
  // the system to hold back until the others are acknowledged.
  std::string frame = encode_frame(head);
  const auto length = static_cast<std::uint32_t>(payload);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  TRY(stream.write_all(frame));
  const std::size_t tail = std::min(body.size(), kWholeFrame);
  TRY(stream.write_all(body.substr(0, body.size() - tail)));
  std::string last(body.substr(body.size() - tail));
  last += '\n';
  return stream.write_all(last);
}

}  // namespace tandrel
