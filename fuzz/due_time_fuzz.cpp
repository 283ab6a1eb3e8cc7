// The due time of `vesk alarm`: any text is accepted or refused without a
// fault (signed overflow included, under UBSan), and an accepted time reads
// back the same when written as epoch seconds, as a relative time or, within
// the years 1970 to 9999, as an RFC 3339 time.
#include <cstring>
#include <string>

#include "common/base/time_text.h"
#include "fuzz/fuzz_check.h"
#include "vesk/alarms/due_time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel;
  // The first eight bytes choose "now"; the clock never reads before 1970.
  std::int64_t now = 1'767'225'600;
  if (size >= sizeof now) {
    std::memcpy(&now, data, sizeof now);
    if (now < 0) now = -(now + 1);
    data += sizeof now;
    size -= sizeof now;
  }
  const std::string_view text = fuzz::as_text(data, size);

  const auto due = parse_due_epoch(text, now);
  if (!due) {
    FUZZ_CHECK(!due.error().empty());
    return 0;
  }
  FUZZ_CHECK(parse_due_epoch(std::to_string(*due), now) == *due);
  if (text.starts_with('+')) {
    FUZZ_CHECK(*due >= now);
    FUZZ_CHECK(parse_due_epoch("+" + std::to_string(*due - now) + "s", now) == *due);
  }
  constexpr std::int64_t kYear10000 = 253'402'300'800;
  if (*due >= 0 && *due < kYear10000) FUZZ_CHECK(parse_due_epoch(utc_rfc3339(*due), now) == *due);
  return 0;
}
