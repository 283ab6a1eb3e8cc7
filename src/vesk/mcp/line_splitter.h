// The bytes of a line transport cut into lines, each at most a bound long:
// a line that grows past the bound is given once as too long and the rest
// of it, up to its line feed, is dropped, so that a client that never ends
// a line cannot make the server hold all it sends.
//
// Thread safety: a value; one owner at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::mcp {

struct InputLine {
  std::string text;  // without its line feed; empty when too_long
  bool too_long = false;
};

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  // The lines that these bytes complete, in order.
  std::vector<InputLine> feed(std::string_view bytes);

  // At the end of the input: the last line when it had no line feed.
  std::optional<InputLine> finish();

 private:
  std::size_t max_line_bytes_;
  std::string partial_;
  bool dropping_ = false;  // the line under way was given as too long
};

}  // namespace tandrel::mcp
