// The listener record (info.json): reading any text never faults, and an
// accepted record survives a write and a re-read unchanged; its written text
// is stable.
#include "common/records/listener_record.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel;
  const std::optional<InfoJson> record = parse_listener_record(fuzz::as_text(data, size));
  if (!record) return 0;
  // Every text of an accepted record came through the strict reader, so it
  // has a text form.
  const auto text = listener_record_text(*record);
  FUZZ_CHECK(text.has_value());
  const std::optional<InfoJson> again = parse_listener_record(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *record);
  FUZZ_CHECK(listener_record_text(*again) == *text);
  return 0;
}
