// The local endpoint: a listener's loopback TCP socket, advertised in the
// agent registry, on which other agents deliver short text messages.
//
// Wire format, one message per connection, sender to receiver only: a 4-byte
// big-endian payload length, then the payload, UTF-8 text of at most
// kMaxFrameBytes bytes. The payload is frame_reply_to(sender, body) followed
// by one line feed. Nothing is sent back. The receiver ends the connection in
// order once it has kept the message (shown it or queued it), and resets it
// when it did not, also when the listener's process dies meanwhile.
//
// Connections are taken in by the endpoint's own thread (MessageIntake); the
// endpoint object itself belongs to one thread (the poll loop's). Senders
// meet it only through the socket, the registry and the recipient's spool
// (loopback_transport.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout/layout.h"
#include "common/wire/frame_decoder.h"
#include "common/wire/message_intake.h"
#include "platform/error.h"
#include "platform/reset_on_move.h"
#include "platform/socket.h"

namespace tandrel {

// How many connections the intake holds at most (being read, or taken and
// not yet kept), and how many bytes their frames may announce together.
// Beyond them new connections are reset; the descriptor limit of the process
// may lower the first (see held_connection_limit).
inline constexpr std::size_t kMaxHeldConnections = 1024;
inline constexpr std::size_t kMaxHeldBytes = 64 * 1024 * 1024;

// How many connections the intake holds at most with this many descriptors
// allowed to the process: half of them, so that the listener keeps room for
// its files and databases, and no more than kMaxHeldConnections.
std::size_t held_connection_limit(std::optional<std::size_t> descriptor_limit);

// How long a connected peer has to deliver its whole frame.
inline constexpr std::chrono::milliseconds kFrameReadBound{2000};

// How long the loopback transport waits to connect to a recipient.
inline constexpr std::chrono::milliseconds kSendConnectTimeout{2000};

// How long the loopback transport waits, after writing a frame, for the
// recipient to close the connection, which is how it learns that the frame
// was read, is wait_bounds().send_confirm.

// A registry that could not be used and was moved aside at a listener's
// start, a fresh one taking its place.
struct RegistryAside {
  std::filesystem::path registry;
  std::filesystem::path aside;
  std::string why;  // what the database said of the old file
};

class LocalEndpoint final {
 public:
  // Binds 127.0.0.1 on a port the system picks (with the longest accept
  // queue the system allows, so that a burst of senders waits in it rather
  // than having its handshakes dropped and retried a second later) and
  // registers "127.0.0.1:PORT" for id in the registry of the home. Errors:
  // "Failed to bind TCP listener: {}", "Failed to get local address: {}",
  // "Failed to register address: {}"; on any of them no socket stays open and
  // no row is written. poll_wait is the longest single wait of the poll loop.
  // From then on connections are taken in at once (see MessageIntake); hooks
  // hear of arrivals and refusals on the intake's thread.
  static std::expected<LocalEndpoint, std::string> bind(const Home& home, const std::string& id,
                                                        std::chrono::milliseconds poll_wait, IntakeHooks hooks = {});

  // The registry that bind found unusable and set aside, when it did.
  const std::optional<RegistryAside>& registry_aside() const { return registry_aside_; }

  // Registers the row again, unless the id has a row there already: for
  // after the registry's file was replaced (an unusable one set aside and a
  // fresh one started, or one removed and made again). Opens the registry:
  // for when its file came, went or was replaced, not at every look.
  // Whether the registry could be written (false when unregistered).
  bool keep_registered();

  // The poll wait in whole milliseconds (clamped to the 32-bit range); always
  // set on a bound endpoint.
  std::optional<std::uint32_t> poll_wait_ms() const { return poll_wait_ms_; }

  // Waits up to timeout_ms (negative: no wait) for a message to be ready.
  bool wait_for_arrivals(int timeout_ms);

  // Every message received so far, in the order its frame completed, each
  // with its receipt. Peers of another OS user (or of none known), and frames
  // that are oversized, cut short, late or not UTF-8, never get here: the
  // intake resets them and tells the hooks.
  std::vector<Arrival> take_arrivals();

  // What stopped the endpoint from taking messages in, once a fault has.
  std::optional<std::string> intake_fault();

  // Removes the endpoint's own registry row (errors ignored): a row that a
  // later listener of the id has written since is left alone. The socket
  // stays open, so a connection already queued can still be accepted.
  void unregister();

  // As unregister, and marks the listener record busy (pid "BUSY") while it
  // is still this process's.
  void retire();

  const std::string& id() const { return id_; }
  const std::filesystem::path& veskery_path() const { return veskery_path_; }
  const std::filesystem::path& record_path() const { return record_path_; }
  bool unregistered() const { return unregistered_; }

  LocalEndpoint(LocalEndpoint&&) noexcept = default;
  LocalEndpoint& operator=(LocalEndpoint&& other) noexcept { return platform::assign_by_move(*this, std::move(other)); }
  LocalEndpoint(const LocalEndpoint&) = delete;
  LocalEndpoint& operator=(const LocalEndpoint&) = delete;
  // Retires the endpoint when it is still registered, then closes the socket.
  // A moved-from endpoint does nothing.
  ~LocalEndpoint();

 private:
  LocalEndpoint(std::string id, std::filesystem::path veskery_path, std::filesystem::path record_path,
                std::uint32_t poll_wait_ms, std::unique_ptr<MessageIntake> intake);
  void remove_own_row();
  void release() noexcept;

  std::string id_;
  std::filesystem::path veskery_path_;
  std::filesystem::path record_path_;
  std::optional<std::uint32_t> poll_wait_ms_;
  std::unique_ptr<MessageIntake> intake_;
  std::optional<RegistryAside> registry_aside_;
  // A moved-from endpoint counts as unregistered: it has nothing to retire.
  platform::ResetOnMove<bool, true> unregistered_ = false;
};

// Writes one frame for sender and body, with the message's id and the id it
// answers when given (message_frame.h; length not checked against the
// limit). The error is the stream's first write error.
platform::Result<void> write_frame(platform::TcpStream& stream, std::string_view sender, std::string_view body,
                                   std::string_view msg_id = {}, std::string_view re = {});

}  // namespace tandrel
