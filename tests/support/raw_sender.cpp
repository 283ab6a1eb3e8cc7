/*
 * Frames bytes by hand, sends them over one TCP connection and tells how the receiver ended it.
 * The receiver sends nothing back, so the answer lies in how a one-byte read fails.
 */
#include "support/raw_sender.h"

#include "common/wire/frame_decoder.h"
#include "platform/socket.h"

namespace tandrel::testing {

const char* to_string(SenderEnd end) {
  switch (end) {
    case SenderEnd::acknowledged: return "acknowledged";
    case SenderEnd::reset: return "reset";
    case SenderEnd::no_answer: return "no answer";
    case SenderEnd::closed: return "closed";
    case SenderEnd::not_connected: return "not connected";
  }
  return "?";
}

std::string wire_frame(std::string_view payload) { return encode_frame(payload); }

std::string frame_length(std::uint32_t length) {
  // Most significant byte first; each cast keeps the low eight bits, so 258 (0x00000102) gives the
  // bytes 0, 0, 1, 2.
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

SenderEnd send_raw(const std::string& address, std::string_view wire, bool close_at_once,
                   std::chrono::milliseconds wait) {
  const auto parsed = platform::parse_socket_address(address);
  if (!parsed) return SenderEnd::not_connected;
  auto stream = platform::TcpStream::connect(*parsed, std::chrono::seconds(2));
  if (!stream) return SenderEnd::not_connected;
  // A write into a connection the receiver has already reset fails; the
  // answer below tells the same.
  (void)stream->write_all(wire);
  if (close_at_once) return SenderEnd::closed;
  // The deadline counts from here, so the time spent connecting and writing comes on top of wait.
  const auto answer = stream->read_exact(1, std::chrono::steady_clock::now() + wait);
  if (answer) return SenderEnd::reset;  // the receiver never sends anything
  // The one byte can never arrive, so an orderly end of the stream shows up as closed too early.
  if (answer.error() == platform::Errc::peer_closed_early) return SenderEnd::acknowledged;
  if (answer.error() == std::errc::timed_out) return SenderEnd::no_answer;
  return SenderEnd::reset;
}

}  // namespace tandrel::testing
