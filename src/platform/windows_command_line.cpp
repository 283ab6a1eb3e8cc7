#include "platform/windows_command_line.h"

#include <cstdint>

#include "common/utf8.h"

namespace tandrel::platform {
namespace {

void append_utf16(std::u16string& out, std::string_view bytes) {
  const std::string text = to_valid_utf8(bytes);
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    i += length;
    if (code < 0x10000) {
      out.push_back(static_cast<char16_t>(code));
    } else {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    }
  }
}

std::string quote_argument(const std::string& arg) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

}  // namespace

std::u16string build_command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The program name is parsed by its own rule (everything up to the next
  // quotation mark), so it is only enclosed, never escaped.
  std::string line = "\"" + program.string() + "\"";
  for (const std::string& arg : args) line += " " + quote_argument(arg);
  std::u16string wide;
  append_utf16(wide, line);
  wide.push_back(u'\0');
  return wide;
}

std::optional<std::u16string> build_environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
  if (env.empty()) return std::nullopt;
  std::u16string block;
  for (const auto& [name, value] : env) {
    append_utf16(block, name + "=" + value);
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace tandrel::platform
