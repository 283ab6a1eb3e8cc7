// The id line of a message's payload (message_frame.h): splitting any text
// gives a sender without a line feed, a body without trailing line feeds,
// and ids that are message ids or nothing (an answer's only beside its own);
// a payload framed from what a split gave splits back into it; and a sender,
// ids and body framed split back into exactly themselves.
#include <string>

#include "common/base/message_id.h"
#include "common/wire/message_frame.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel;
  const std::string_view text = fuzz::as_text(data, size);

  const MessageFrame split = split_message_frame(std::string(text));
  FUZZ_CHECK(split.from_id.find('\n') == std::string::npos);
  FUZZ_CHECK(!split.body.ends_with('\n'));
  FUZZ_CHECK(split.msg_id.empty() || is_message_id(split.msg_id));
  FUZZ_CHECK(split.re.empty() || (is_message_id(split.re) && !split.msg_id.empty()));
  if (!split.msg_id.empty() || !split.from_id.empty()) {
    FUZZ_CHECK(split_message_frame(frame_message(split.from_id, split.msg_id, split.re, split.body) + "\n") == split);
  }

  // The input as a sender, then (after a NUL) a body; ids made of its first
  // bytes where they have the form.
  const auto [from_id, body] = fuzz::split_at_nul(text);
  if (from_id.find('\n') == std::string_view::npos) {
    const std::string id = is_message_id(from_id.substr(0, kMessageIdLength))
                               ? std::string(from_id.substr(0, kMessageIdLength))
                               : std::string("k3v9x2m");
    std::string_view kept_body = body;
    while (kept_body.ends_with('\n')) kept_body.remove_suffix(1);
    const MessageFrame framed{std::string(from_id), id, body.size() % 2 == 0 ? id : std::string(),
                              std::string(kept_body)};
    const std::string payload = frame_message(framed.from_id, framed.msg_id, framed.re, body) + "\n";
    FUZZ_CHECK(payload.size() == framed_size(framed.from_id, framed.msg_id, framed.re, body.size()));
    FUZZ_CHECK(split_message_frame(std::string(payload)) == framed);
  }
  return 0;
}
