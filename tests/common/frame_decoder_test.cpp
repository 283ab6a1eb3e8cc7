/*
 * Feeds length-prefixed frames to the decoder and checks what it takes, decides and still waits
 * for. A frame is a four-byte big-endian length followed by that many payload bytes. Input goes in
 * through feed, which returns the number of bytes taken; state then tells the outcome, and
 * encode_frame turns a taken payload back into the same wire bytes.
 */
#include "common/wire/frame_decoder.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

// High byte first: be32(18) is 00 00 00 12 in hex.
std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

using State = FrameDecoder::State;

// Every case is fed whole and byte by byte: pieces must not matter.
TEST(FrameDecoder, DecidesOnTheWholeFrameWhateverThePieces) {
  struct Case {
    const char* name;
    std::string wire;
    State state;
    std::size_t used;  // bytes taken from the wire
    std::string payload;
  };
  // A complete frame takes 4 bytes plus its payload, so 18 payload bytes give 22. A length above
  // the limit is decided after 4 bytes, and what follows is left alone.
  const Case cases[] = {
      {"reply-to frame", be32(18) + "__REPLY_TO__:a\nhi\n", State::complete, 22, "__REPLY_TO__:a\nhi\n"},
      {"empty payload", be32(0), State::complete, 4, ""},
      {"bytes after the frame are not taken", be32(2) + "hiXYZ", State::complete, 6, "hi"},
      {"length only", be32(3), State::need_more, 4, ""},
      {"half a length", std::string("\0\0", 2), State::need_more, 2, ""},
      {"one above the limit", be32(kMaxFrameBytes + 1) + "abc", State::too_large, 4, ""},
      {"largest length", be32(0xFFFFFFFF), State::too_large, 4, ""},
      {"not UTF-8", be32(2) + "\xC3\x28", State::not_utf8, 6, "\xC3\x28"},
      {"a character cut by the end", be32(1) + "\xC3", State::not_utf8, 5, "\xC3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder whole;
    EXPECT_EQ(whole.feed(c.wire), c.used);
    EXPECT_EQ(whole.state(), c.state);
    if (c.state != State::too_large) {
      EXPECT_EQ(whole.payload(), c.payload);
    }

    FrameDecoder bytewise;
    std::size_t used = 0;
    // After the decision feed must return 0: in "hiXYZ" the last three calls leave the sum at 6.
    for (const char byte : c.wire) used += bytewise.feed(std::string_view(&byte, 1));
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(bytewise.state(), c.state);
  }
}

TEST(FrameDecoder, CountsWhatIsMissing) {
  FrameDecoder decoder;
  EXPECT_EQ(decoder.missing(), 4u);
  // With the length known, missing counts payload bytes: 10 - 3 = 7.
  decoder.feed(be32(10) + "abc");
  EXPECT_EQ(decoder.length(), 10u);
  EXPECT_EQ(decoder.missing(), 7u);
}

TEST(FrameDecoder, TakesAPayloadOfExactlyTheLimit) {
  // With the one-above case, this pins the limit as inclusive.
  const std::string payload(kMaxFrameBytes, 'x');
  FrameDecoder decoder;
  EXPECT_EQ(decoder.feed(be32(kMaxFrameBytes)), 4u);
  EXPECT_EQ(decoder.feed(payload), payload.size());
  EXPECT_EQ(decoder.state(), State::complete);
  EXPECT_EQ(encode_frame(decoder.take_payload()), be32(kMaxFrameBytes) + payload);
}

}  // namespace
}  // namespace tandrel
