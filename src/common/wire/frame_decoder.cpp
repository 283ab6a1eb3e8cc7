#include "common/wire/frame_decoder.h"

#include <algorithm>

#include "common/base/utf8.h"

namespace tandrel {

std::size_t FrameDecoder::feed(std::string_view bytes) {
  if (state_ != State::need_more) return 0;
  std::size_t used = 0;
  if (prefix_bytes_ < 4) {
    while (prefix_bytes_ < 4 && used < bytes.size()) {
      prefix_[prefix_bytes_++] = static_cast<unsigned char>(bytes[used++]);
    }
    if (prefix_bytes_ < 4) return used;
    length_ = (std::uint32_t{prefix_[0]} << 24) | (std::uint32_t{prefix_[1]} << 16) |
              (std::uint32_t{prefix_[2]} << 8) | std::uint32_t{prefix_[3]};
    if (length_ > kMaxFrameBytes) {
      state_ = State::too_large;
      return used;
    }
  }
  // The payload grows with what arrives rather than by what was announced:
  // a peer may announce much and send little. It doubles as it grows, but
  // never beyond the announced length, so a whole payload holds no more
  // than its own size.
  const std::size_t take = std::min(bytes.size() - used, length_ - payload_.size());
  if (payload_.size() + take > payload_.capacity()) {
    payload_.reserve(std::min<std::size_t>(length_, std::max(payload_.capacity() * 2, payload_.size() + take)));
  }
  payload_.append(bytes.substr(used, take));
  used += take;
  if (payload_.size() == length_) state_ = is_valid_utf8(payload_) ? State::complete : State::not_utf8;
  return used;
}

std::size_t FrameDecoder::missing() const {
  if (prefix_bytes_ < 4) return 4 - prefix_bytes_;
  return length_ - std::min<std::size_t>(payload_.size(), length_);
}

std::string encode_frame(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame += payload;
  return frame;
}

}  // namespace tandrel
