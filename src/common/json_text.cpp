/*
 * Guards the JSON library on both sides: parse_json tests encoding and then nesting before the
 * parser runs, and compact_json turns the writer's exceptions into error values.
 */
#include "common/json_text.h"

#include "common/utf8.h"

namespace tandrel {

bool json_nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    // The escaped flag keeps a quote after a backslash from ending the string: in ["\"]"] the
    // first ] is still text, so depth peaks at 1.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::expected<std::string, std::string> compact_json(const nlohmann::ordered_json& value) {
  try {
    // Indent -1 means no line breaks or spaces, false leaves non-ASCII unescaped, and strict
    // throws on invalid UTF-8, caught below.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::optional<nlohmann::ordered_json> parse_json(std::string_view text,
                                                 const nlohmann::ordered_json::parser_callback_t& callback) {
  // The parser would skip a leading byte-order mark; a record never has one.
  if (text.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(text)) return std::nullopt;
  if (!json_nesting_within(text, kMaxJsonNesting)) return std::nullopt;
  // The last argument turns parser exceptions off, so malformed text comes back as a discarded
  // value.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text.begin(), text.end(), callback, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace tandrel
