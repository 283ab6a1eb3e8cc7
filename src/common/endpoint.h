// The local endpoint: a listener's loopback TCP socket, advertised in the
// agent registry, on which other agents deliver short text messages.
//
// Wire format, one message per connection, sender to receiver only: a 4-byte
// big-endian payload length, then the payload, UTF-8 text of at most
// kMaxFrameBytes bytes. The payload is frame_reply_to(sender, body) followed
// by one line feed. Nothing is sent back; the receiver closes the connection
// once it has read the payload.
//
// The endpoint belongs to one thread (the poll loop's). Senders meet it only
// through the socket, the registry and the recipient's spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace tandrel {

// The largest payload a receiver accepts (exactly this size included).
inline constexpr std::uint32_t kMaxFrameBytes = 16 * 1024 * 1024;

// How long accept_message gives a connected peer to deliver its whole frame.
inline constexpr std::chrono::milliseconds kFrameReadBound{2000};

// How long send_to_agent waits to connect to a recipient.
inline constexpr std::chrono::milliseconds kSendConnectTimeout{2000};

// How long send_to_agent waits, after writing a frame, for the recipient to
// close the connection, which is how it learns that the frame was read.
inline constexpr std::chrono::milliseconds kSendConfirmTimeout{5000};

class LocalEndpoint {
 public:
  // Binds 127.0.0.1 on a port the system picks (backlog 128) and registers
  // "127.0.0.1:PORT" for id in the registry of veskery_dir(). Errors:
  // "Failed to bind TCP listener: {}", "Failed to get local address: {}",
  // "Failed to register address: {}"; on any of them no socket stays open and
  // no row is written. poll_wait is the longest single wait of the poll loop.
  static std::expected<LocalEndpoint, std::string> bind(const std::string& id, std::chrono::milliseconds poll_wait);

  // The poll wait in whole milliseconds (clamped to the 32-bit range); always
  // set on a bound endpoint.
  std::optional<std::uint32_t> poll_wait_ms() const { return poll_wait_ms_; }

  // Waits up to timeout_ms (negative: no wait) for a connection to be
  // pending. An error of the wait counts as "not readable".
  bool wait_readable(int timeout_ms) const;

  // Accepts one pending connection and reads one frame from it, giving the
  // peer kFrameReadBound to deliver it. Absent when no connection is pending,
  // the peer runs as another OS user (refused unread), or the frame is
  // oversized, short, late or not UTF-8. The connection is always closed
  // before returning: in order when the whole frame was read, otherwise with
  // a reset, so that a sender never takes an unread frame for a delivered one.
  std::optional<std::string> accept_message();

  // Removes the registry row (errors ignored). The socket stays open, so a
  // connection already queued can still be accepted.
  void unregister();

  // As unregister, and marks the listener record busy (pid "BUSY").
  void retire();

  // The listening socket, for a wait that watches it beside other sources.
  const platform::TcpListener& listener() const { return socket_; }

  const std::string& id() const { return id_; }
  const std::filesystem::path& veskery_path() const { return veskery_path_; }
  const std::filesystem::path& record_path() const { return record_path_; }
  bool unregistered() const { return unregistered_; }

  LocalEndpoint(LocalEndpoint&& other) noexcept;
  LocalEndpoint& operator=(LocalEndpoint&& other) noexcept;
  LocalEndpoint(const LocalEndpoint&) = delete;
  LocalEndpoint& operator=(const LocalEndpoint&) = delete;
  // Retires the endpoint when it is still registered, then closes the socket.
  // A moved-from endpoint does nothing.
  ~LocalEndpoint();

 private:
  LocalEndpoint(std::string id, std::filesystem::path veskery_path, std::filesystem::path record_path,
                std::uint32_t poll_wait_ms, platform::TcpListener socket);
  void release() noexcept;

  std::string id_;
  std::filesystem::path veskery_path_;
  std::filesystem::path record_path_;
  std::optional<std::uint32_t> poll_wait_ms_;
  platform::TcpListener socket_;
  bool unregistered_ = false;
};

// Reads one frame: the length, then exactly that many bytes, all by deadline.
// Errors: the stream's error for a short or late read, Errc::too_large for a
// length above kMaxFrameBytes, and Errc::malformed for a payload that is not
// UTF-8.
platform::Result<std::string> read_frame(platform::TcpStream& stream, std::chrono::steady_clock::time_point deadline);

// Writes one frame for sender and body (length not checked against the
// limit). The error is the stream's first write error.
platform::Result<void> write_frame(platform::TcpStream& stream, std::string_view sender, std::string_view body);

// Delivers body from sender to the recipient's endpoint when the registry
// names one that takes it, and otherwise queues it in the recipient's perch
// spool. A registry row whose address refuses connections is pruned when its
// process is gone. A frame counts as delivered only when the recipient closes
// the connection after reading it; a reset, or no close within
// kSendConfirmTimeout, sends the message to the spool. Reports nothing; a
// failure of the spool itself is silent.
void send_to_agent(const std::string& recipient, std::string_view sender, std::string_view body);

}  // namespace tandrel
