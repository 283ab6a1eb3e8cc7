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
#include "platform/process.h"

namespace tandrel {
namespace {

using platform::TcpListener;
using platform::TcpStream;

std::uint32_t clamp_to_u32(long long value) {
  constexpr long long high = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp(value, 0LL, high));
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

}  // namespace tandrel
