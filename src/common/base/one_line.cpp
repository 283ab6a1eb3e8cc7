/*
 * Turns text into a form fit for one line, with escaping rules chosen by the caller. one_line
 * copies stretches that kept_as_is accepts and hands each other byte to append. The two switches
 * must agree: a byte wrongly accepted by kept_as_is would go out raw.
 */
#include "common/base/one_line.h"

#include <fmt/format.h>

namespace tandrel {
namespace {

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
    // Doubling the backslash keeps a typed backslash and n distinct from a real line feed. Other
    // controls, carriage return included, pass unchanged.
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
    // One space per control byte, so the length in bytes stays the same.
    case OneLine::cell:
      out += is_control(byte) ? ' ' : c;
      return;
  }
}

// Whether the form writes the byte as it is.
bool kept_as_is(char c, OneLine form) {
  const auto byte = static_cast<unsigned char>(c);
  switch (form) {
    case OneLine::console: return !is_control(byte) && byte != 0x7F;
    case OneLine::listing: return c != '\n' && c != '\t' && c != '\\';
    case OneLine::quoted: return !is_control(byte) && c != '"' && c != '\\';
    case OneLine::cell: return !is_control(byte);
  }
  return false;
}

}  // namespace

std::string one_line(std::string_view text, OneLine form) {
  std::string out;
  out.reserve(text.size() + 2);
  if (form == OneLine::quoted) out += '"';
  // Runs of bytes that need no escape are copied whole.
  for (std::size_t i = 0; i < text.size();) {
    // For "a", tab, "b" in console form, the first pass copies "a" and appends \t, and the second
    // copies "b" and stops.
    std::size_t end = i;
    while (end < text.size() && kept_as_is(text[end], form)) ++end;
    out.append(text.substr(i, end - i));
    // The last run reached the end, so there is no byte left to escape.
    if (end == text.size()) break;
    append(out, text[end], form);
    i = end + 1;
  }
  if (form == OneLine::quoted) out += '"';
  return out;
}

}  // namespace tandrel
