/*
 * Cuts incoming bytes into lines, keeping an unfinished line in partial_ between calls to feed;
 * finish hands out what is left once the input ends.
 */
#include "vesk/mcp/line_splitter.h"

namespace tandrel::mcp {

std::vector<InputLine> LineSplitter::feed(std::string_view bytes) {
  std::vector<InputLine> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!dropping_) {
      // With a bound of 8 and 5 bytes held, 3 more still fit, while 4 give the line as too long.
      if (partial_.size() + piece.size() > max_line_bytes_) {
        lines.push_back({std::string(), true});
        partial_.clear();
        dropping_ = true;
      } else {
        partial_.append(piece);
      }
    }
    if (end == std::string_view::npos) break;
    if (!dropping_) lines.push_back({std::move(partial_), false});
    // A moved-from string has no promised content, so it is cleared before reuse.
    partial_.clear();
    dropping_ = false;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<InputLine> LineSplitter::finish() {
  const bool had_text = !partial_.empty() && !dropping_;
  std::optional<InputLine> last;
  if (had_text) last = InputLine{std::move(partial_), false};
  partial_.clear();
  dropping_ = false;
  return last;
}

}  // namespace tandrel::mcp
