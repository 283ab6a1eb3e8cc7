#include "platform/windows_command_line.h"
#include "platform/path_text.h"

#include "platform/utf8.h"

namespace tandrel::platform {
namespace {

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
  std::string line = "\"" + path_to_utf8(program) + "\"";
  for (const std::string& arg : args) line += " " + quote_argument(arg);
  std::u16string wide = to_utf16(line);
  wide.push_back(u'\0');
  return wide;
}

std::optional<std::u16string> build_environment_block(const std::vector<std::pair<std::string, std::string>>& env) {
  if (env.empty()) return std::nullopt;
  std::u16string block;
  for (const auto& [name, value] : env) {
    block += to_utf16(name + "=" + value);
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace tandrel::platform
