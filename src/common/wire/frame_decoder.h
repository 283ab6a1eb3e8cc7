// Takes one wire frame apart as its bytes arrive, in pieces of any size: a
// 4-byte big-endian payload length, then exactly that many bytes of UTF-8
// text, at most kMaxFrameBytes of them. A frame is complete exactly when it
// is well-formed; a length above the limit is refused as soon as its four
// bytes are in, before any payload is taken.
//
// Thread safety: a value; one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel {

// The largest payload a receiver accepts (exactly this size included).
inline constexpr std::uint32_t kMaxFrameBytes = 16 * 1024 * 1024;

class FrameDecoder {
 public:
  enum class State {
    need_more,  // the frame is not whole yet
    complete,   // payload() is the frame's text
    too_large,  // the announced length is above kMaxFrameBytes
    not_utf8,   // the payload arrived whole but is not UTF-8
  };

  // Takes bytes of the stream and returns how many belong to this frame; the
  // rest, if any, follow the frame. Once the state is no longer need_more
  // nothing more is taken.
  std::size_t feed(std::string_view bytes);

  State state() const { return state_; }
  // Whether the four length bytes are in.
  bool has_length() const { return prefix_bytes_ == 4; }
  // The announced payload length; 0 until the four length bytes are in.
  std::uint32_t length() const { return length_; }
  // How many bytes of the frame (length and payload) are still missing.
  std::size_t missing() const;
  // The payload received so far; the whole text once complete.
  const std::string& payload() const { return payload_; }
  std::string take_payload() { return std::move(payload_); }

 private:
  State state_ = State::need_more;
  unsigned char prefix_[4] = {};
  std::size_t prefix_bytes_ = 0;
  std::uint32_t length_ = 0;
  std::string payload_;
};

// The frame's text for a payload: the big-endian length, then the payload.
std::string encode_frame(std::string_view payload);

}  // namespace tandrel
