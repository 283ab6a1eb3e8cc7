// The local endpoint: a listener's loopback TCP socket, advertised in the
// agent registry, on which other agents deliver short text messages.
//
// Wire format, one message per connection, sender to receiver only: a 4-byte
// big-endian payload length, then the payload, UTF-8 text of at most
// kMaxFrameBytes bytes. The payload is frame_reply_to(sender, body) followed
// by one line feed. Nothing is sent back. The receiver ends the connection in
// order once it has kept the message (shown it or queued it), and resets it
// when it did not.
//
// Connections are taken in by the endpoint's own thread (MessageIntake); the
// endpoint object itself belongs to one thread (the poll loop's). Senders
// meet it only through the socket, the registry and the recipient's spool.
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

#include "common/frame_decoder.h"
#include "common/message_intake.h"
#include "platform/error.h"
#include "platform/socket.h"

namespace tandrel {

// How many connections may wait to be accepted. Beyond it a connecting
// sender's handshake is dropped and retried by its system a second later.
inline constexpr int kListenBacklog = 128;

// How long a connected peer has to deliver its whole frame.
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
  // From then on connections are taken in at once (see MessageIntake); hooks
  // hear of arrivals and refusals on the intake's thread.
  static std::expected<LocalEndpoint, std::string> bind(const std::string& id, std::chrono::milliseconds poll_wait,
                                                        IntakeHooks hooks = {});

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

  // Removes the registry row (errors ignored). The socket stays open, so a
  // connection already queued can still be accepted.
  void unregister();

  // As unregister, and marks the listener record busy (pid "BUSY").
  void retire();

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
                std::uint32_t poll_wait_ms, std::unique_ptr<MessageIntake> intake);
  void release() noexcept;

  std::string id_;
  std::filesystem::path veskery_path_;
  std::filesystem::path record_path_;
  std::optional<std::uint32_t> poll_wait_ms_;
  std::unique_ptr<MessageIntake> intake_;
  bool unregistered_ = false;
};

// Writes one frame for sender and body (length not checked against the
// limit). The error is the stream's first write error.
platform::Result<void> write_frame(platform::TcpStream& stream, std::string_view sender, std::string_view body);

// Where a message sent with send_to_agent went.
struct SendReceipt {
  enum class Status {
    read,    // the recipient's listener took it
    queued,  // it waits in the recipient's spool
    failed,  // neither: it is lost unless the sender tries again
  };
  Status status = Status::failed;
  // queued: how many messages now wait in that spool, this one included
  // (0 when the count could not be read).
  std::int64_t waiting = 0;
  // queued: the spool row that holds the message.
  std::int64_t row_id = 0;
  // failed: why.
  std::optional<platform::Error> error;
};

// Delivers body from sender to the recipient's endpoint when the registry
// names one that takes it, and otherwise queues it in the recipient's perch
// spool. A registry row whose address refuses connections is pruned when its
// process is gone. A frame counts as delivered only when the recipient ends
// the connection in order after reading it; a reset, or no end within
// kSendConfirmTimeout, sends the message to the spool.
SendReceipt send_to_agent(const std::string& recipient, std::string_view sender, std::string_view body);

}  // namespace tandrel
