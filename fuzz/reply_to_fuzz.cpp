// The reply-to framing of spooled and sent messages: splitting any text loses
// nothing but the trailing line feeds of its body (whether it copies the text
// or reuses it), and framing a sender and a body splits back into them.
#include "common/store/spool.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string_view without_trailing_line_feeds(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel;
  const std::string_view text = fuzz::as_text(data, size);

  const ReplyTo split = split_reply_to(text);
  // The split that reuses the text's storage splits alike.
  FUZZ_CHECK(split_reply_to_in_place(std::string(text)) == split);
  FUZZ_CHECK(split.from_id.find('\n') == std::string::npos);
  FUZZ_CHECK(!split.body.ends_with('\n'));
  if (!split.from_id.empty()) {
    FUZZ_CHECK(without_trailing_line_feeds(frame_reply_to(split.from_id, split.body)) ==
               without_trailing_line_feeds(text));
  } else {
    FUZZ_CHECK(split.body == without_trailing_line_feeds(text) || text.starts_with("__REPLY_TO__:\n"));
  }

  // A sender id holds no line feed: it ends the framed sender line.
  const auto [from_id, body] = fuzz::split_at_nul(text);
  if (!from_id.empty() && from_id.find('\n') == std::string_view::npos) {
    const ReplyTo round_trip = split_reply_to(frame_reply_to(from_id, body));
    FUZZ_CHECK(round_trip.from_id == from_id);
    FUZZ_CHECK(round_trip.body == without_trailing_line_feeds(body));
  }
  return 0;
}
