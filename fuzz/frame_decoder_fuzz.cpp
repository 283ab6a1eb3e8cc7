// The endpoint's frame reader: whatever bytes arrive, in whatever pieces, it
// reaches the same verdict as when they arrive at once, never takes a byte
// past its frame, and completes only with a UTF-8 payload of exactly the
// announced length, which encodes back to the bytes it took.
//
// Input: one byte of piece sizes' seed, then the stream.
#include "common/base/utf8.h"
#include "common/wire/frame_decoder.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel;
  if (size == 0) return 0;
  const unsigned piece_seed = data[0];
  const std::string_view stream = fuzz::as_text(data + 1, size - 1);

  FrameDecoder whole;
  const std::size_t taken = whole.feed(stream);
  FUZZ_CHECK(taken <= stream.size());

  FrameDecoder pieces;
  std::size_t offset = 0;
  std::size_t piece = 1 + piece_seed % 7;
  while (offset < stream.size() && pieces.state() == FrameDecoder::State::need_more) {
    const std::string_view given = stream.substr(offset, piece);
    const std::size_t used = pieces.feed(given);
    FUZZ_CHECK(used <= given.size());
    // A frame still being read takes everything it is given.
    if (pieces.state() == FrameDecoder::State::need_more) FUZZ_CHECK(used == given.size());
    offset += used;
    piece = 1 + (piece * 5 + piece_seed) % 13;
  }
  FUZZ_CHECK(pieces.state() == whole.state());
  FUZZ_CHECK(offset == taken);

  switch (whole.state()) {
    case FrameDecoder::State::complete:
      FUZZ_CHECK(whole.payload() == pieces.payload());
      FUZZ_CHECK(whole.payload().size() == whole.length());
      FUZZ_CHECK(whole.length() <= kMaxFrameBytes);
      FUZZ_CHECK(is_valid_utf8(whole.payload()));
      FUZZ_CHECK(encode_frame(whole.payload()) == stream.substr(0, taken));
      FUZZ_CHECK(whole.missing() == 0);
      break;
    case FrameDecoder::State::too_large:
      FUZZ_CHECK(whole.length() > kMaxFrameBytes);
      FUZZ_CHECK(taken == 4);
      break;
    case FrameDecoder::State::not_utf8:
      FUZZ_CHECK(!is_valid_utf8(whole.payload()));
      break;
    case FrameDecoder::State::need_more:
      FUZZ_CHECK(taken == stream.size());
      FUZZ_CHECK(whole.missing() > 0);
      break;
  }
  return 0;
}
