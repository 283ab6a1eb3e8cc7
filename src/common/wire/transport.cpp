#include "common/wire/transport.h"

#include <fmt/format.h>

#include "common/base/utf8.h"
#include "common/wire/frame_decoder.h"

namespace tandrel {

std::optional<SendReceipt> refusal_of(std::string_view sender, std::string_view body) {
  const auto refused = [](const std::string& reason) {
    return SendReceipt{SendReceipt::Status::refused, 0, 0, platform::make_error(platform::Errc::malformed, reason)};
  };
  if (!is_valid_utf8(sender) || !is_valid_utf8(body)) return refused("the message is not valid UTF-8 text");
  // frame_reply_to(sender, body) and a line feed.
  constexpr std::size_t kPrefix = std::string_view("__REPLY_TO__:").size();
  const std::size_t payload = (sender.empty() ? 0 : kPrefix + sender.size() + 1) + body.size() + 1;
  if (payload > kMaxFrameBytes) {
    return refused(
        fmt::format("the message is {} bytes long, more than a listener takes ({})", payload, kMaxFrameBytes));
  }
  return std::nullopt;
}

}  // namespace tandrel
