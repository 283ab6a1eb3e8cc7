/*
 * Rewrites a text byte by byte in one of four display forms. one_line walks the text and hands
 * each byte to append, which picks the rule by form and adds the result to the output. No byte's
 * treatment depends on its neighbours, and the quotes of the quoted form are added outside the
 * loop.
 */
#include "common/base/one_line.h"

#include <fmt/format.h>

namespace tandrel {
namespace {

// DEL (0x7F) lies outside this range; the console form tests for it separately.
bool is_control(unsigned char byte) { return byte < 0x20; }

// The escape for a line feed, carriage return or tab; empty for other bytes.
std::string_view named_escape(char c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

void append(std::string& out, char c, OneLine form) {
  // Bytes of multi-byte UTF-8 characters are 0x80 or more when unsigned, so they pass the control
  // tests and are copied unchanged.
  const auto byte = static_cast<unsigned char>(c);
  switch (form) {
    case OneLine::console:
      if (!named_escape(c).empty()) {
        out += named_escape(c);
      } else if (is_control(byte) || byte == 0x7F) {
        out += fmt::format("\\x{:02X}", byte);
      } else {
        out += c;
      }
      return;
    case OneLine::listing:
      if (c == '\n' || c == '\t') {
        out += named_escape(c);
      } else if (c == '\\') {
        out += "\\\\";
      } else {
        out += c;
      }
      return;
    case OneLine::quoted:
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (!named_escape(c).empty()) {
        out += named_escape(c);
      } else if (is_control(byte)) {
        out += fmt::format("\\u{{{:x}}}", byte);
      } else {
        out += c;
      }
      return;
    case OneLine::cell:
      out += is_control(byte) ? ' ' : c;
      return;
  }
}

}  // namespace

std::string one_line(std::string_view text, OneLine form) {
  std::string out;
  out.reserve(text.size() + 2);
  if (form == OneLine::quoted) out += '"';
  for (const char c : text) append(out, c, form);
  if (form == OneLine::quoted) out += '"';
  return out;
}

}  // namespace tandrel
