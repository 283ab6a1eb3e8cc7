/*
 * Checks a message's text first and its framed size second, working from lengths so that the
 * payload itself is never built.
 */
#include "common/wire/transport.h"

#include <fmt/format.h>

#include "common/base/message_id.h"
#include "common/base/utf8.h"
#include "common/wire/frame_decoder.h"
#include "common/wire/message_frame.h"

namespace tandrel {

std::optional<SendReceipt> refusal_of(std::string_view sender, std::string_view body) {
  const auto refused = [](const std::string& reason) {
    return SendReceipt{SendReceipt::Status::refused, 0, 0, platform::make_error(platform::Errc::malformed, reason)};
  };
  if (!is_valid_utf8(sender) || !is_valid_utf8(body)) return refused("the message is not valid UTF-8 text");
  // Only this id's length counts; it stands in for both msg_id and re.
  const std::string any_id(kMessageIdLength, kMessageIdAlphabet[0]);
  const std::size_t payload = framed_size(sender, any_id, any_id, body.size());
  // The ending line feed is counted too, and a payload of exactly kMaxFrameBytes passes.
  if (payload > kMaxFrameBytes) {
    return refused(
        fmt::format("the message is {} bytes long, more than a listener takes ({})", payload, kMaxFrameBytes));
  }
  return std::nullopt;
}

}  // namespace tandrel
