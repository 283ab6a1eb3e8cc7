// Event records: whatever a sender sends, the session sees whole lines that
// each begin with "<EVENT " or "<EVENT-PART ". A one-line record (psyche mode)
// of more than 400 bytes is otherwise either kept whole or split into
// numbered parts of one id, each of bounded length, that reassemble to it;
// a part of valid UTF-8 never ends inside a character.
//
// Input: one flag byte (odd: the sender is the listener itself, so timed
// pulses become alarm records), then the sender id, a NUL byte, the body.
#include <string>
#include <vector>

#include "common/base/output.h"
#include "common/base/utf8.h"
#include "fuzz/fuzz_check.h"
#include "vesk/output/event_record.h"

namespace {

constexpr std::size_t kLineBudget = 400;
// A part line may pass the budget by a character moved whole into it and by
// the digits of a long sequence number.
constexpr std::size_t kLongestPartLine = kLineBudget + 16;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    FUZZ_CHECK(end != std::string_view::npos);  // every line is ended
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string emitted(std::string_view listener, std::string_view sender, std::string_view body, bool psyche) {
  tandrel::ScopedOutputCapture capture;
  tandrel::emit_event(listener, sender, body, psyche);
  FUZZ_CHECK(capture.err().empty());
  return capture.out();
}

// Checks the part lines of a split record and returns the record they
// reassemble to.
std::string reassembled(const std::vector<std::string_view>& parts) {
  constexpr std::string_view kPartStart = "<EVENT-PART seq=\"";
  constexpr std::string_view kPartEnd = "</EVENT-PART>";
  std::string attributes, content, id;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view line = parts[i];
    FUZZ_CHECK(line.size() <= kLongestPartLine);
    FUZZ_CHECK(line.starts_with(kPartStart) && line.ends_with(kPartEnd));
    line.remove_prefix(kPartStart.size());
    line.remove_suffix(kPartEnd.size());
    const std::string seq = std::to_string(i + 1) + "/" + std::to_string(parts.size()) + "\" id=\"";
    FUZZ_CHECK(line.starts_with(seq));
    line.remove_prefix(seq.size());
    FUZZ_CHECK(line.size() >= 9 && line[8] == '"');
    if (i == 0) id = line.substr(0, 8);
    FUZZ_CHECK(line.substr(0, 8) == id);
    line.remove_prefix(9);
    const std::size_t tag_end = line.find('>');
    FUZZ_CHECK(tag_end != std::string_view::npos);
    if (i == 0 && tag_end > 0) {
      FUZZ_CHECK(line.front() == ' ');
      attributes = line.substr(1, tag_end - 1);
    } else {
      FUZZ_CHECK(tag_end == 0);
    }
    content += line.substr(tag_end + 1);
  }
  return "<EVENT " + attributes + ">" + content + "</EVENT>";
}

// The record with the white space around its attributes dropped, as the
// split keeps them.
std::string normalised(std::string_view record) {
  const std::size_t tag_end = record.find('>');
  std::string_view attributes = record.substr(7, tag_end - 7);
  attributes = tandrel::trim_white_space(attributes);
  return "<EVENT " + std::string(attributes) + std::string(record.substr(tag_end));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel;
  if (size == 0) return 0;
  const bool own_sender = (data[0] & 1) != 0;
  const auto [sender, body] = fuzz::split_at_nul(fuzz::as_text(data + 1, size - 1));
  const std::string_view listener = own_sender ? sender : std::string_view("listener");
  // A sender id with a line feed would break the record's attribute across
  // lines; ids are to be refused where they enter (the endpoint and the
  // spool), so this target does not feed them.
  if (sender.find('\n') != std::string_view::npos) return 0;

  const std::string whole = emitted(listener, sender, body, true);
  const std::string parts = emitted(listener, sender, body, false);
  if (whole.empty()) {  // a notice from another listener's working perch
    FUZZ_CHECK(parts.empty());
    return 0;
  }
  const std::vector<std::string_view> whole_lines = lines_of(whole);
  FUZZ_CHECK(whole_lines.size() == 1);
  const std::string_view record = whole_lines[0];
  FUZZ_CHECK(record.starts_with("<EVENT ") && record.ends_with("</EVENT>"));
  if (parts == whole) return 0;

  FUZZ_CHECK(record.size() > kLineBudget);
  const std::vector<std::string_view> part_lines = lines_of(parts);
  FUZZ_CHECK(reassembled(part_lines) == normalised(record));
  if (is_valid_utf8(record)) {
    for (const std::string_view line : part_lines) FUZZ_CHECK(is_valid_utf8(line));
  }
  return 0;
}
