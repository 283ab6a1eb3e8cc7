#include "vesk/session/plain_command.h"

#include "common/base/utf8.h"

namespace tandrel {
namespace {

bool is_ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that stand for themselves outside quotes wherever they are in
// a word. Bytes of other UTF-8 characters do too (bash gives them no
// meaning); the line was checked to be UTF-8 first.
bool is_plain_unquoted(char c) {
  if (is_ascii_letter_or_digit(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '/': case ':': case '@': case '%': case '+': case '=': case ',':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

bool is_printable_ascii(char c) { return c >= 0x20 && c < 0x7F; }

// What quotes may hold besides printable text: the lines and tabs of a
// message. Other control characters have no place in a command of ours.
bool is_allowed_in_quotes(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == '\n' || c == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// Whether a `!` inside double quotes is left alone by history expansion
// even in a shell that has it on.
bool bang_stays(std::string_view line, std::size_t next) {
  return next >= line.size() || line[next] == ' ' || line[next] == '\t' || line[next] == '\n' || line[next] == '"';
}

}  // namespace

std::optional<std::vector<std::string>> plain_command_words(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      for (std::size_t j = i + 1; j < close; ++j) {
        if (!is_allowed_in_quotes(line[j])) return std::nullopt;
      }
      word.append(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return std::nullopt;
        const char d = line[i];
        if (d == '"') break;
        if (d == '$' || d == '`' || !is_allowed_in_quotes(d)) return std::nullopt;
        if (d == '!' && !bang_stays(line, i + 1)) return std::nullopt;
        if (d == '\\') {
          if (i + 1 >= line.size()) return std::nullopt;
          const char e = line[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
          // A line continuation; otherwise the backslash is kept as written.
          if (e == '\n') return std::nullopt;
        }
        word += d;
        ++i;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= line.size() || !is_printable_ascii(line[i + 1])) return std::nullopt;
      word += line[i + 1];
      i += 2;
    } else if (is_plain_unquoted(c)) {
      word += c;
      ++i;
    } else {
      return std::nullopt;
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  return words;
}

}  // namespace tandrel
