#include "vesk/strict_json.h"

#include "common/utf8.h"

namespace tandrel {
namespace {

// The deepest nesting of arrays and objects in the text, brackets inside
// strings excluded. Exact for well-formed JSON, which is all that matters:
// anything else fails the parse anyway. Checked before parsing so that a deep
// document is refused without being built.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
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
        if (++depth > kMaxJsonNesting) return false;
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

}  // namespace

std::optional<JsonValue> parse_json_array(std::string_view text) {
  // The JSON library would skip a byte-order mark silently; the file format
  // has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // It would also take a NUL byte for the end of the input. A raw NUL is
  // never valid JSON, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!is_valid_utf8(text) || !nesting_within_limit(text)) return std::nullopt;
  JsonValue value = JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  return value;
}

std::optional<std::string> pretty_json_text(const JsonValue& value) {
  try {
    return value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace tandrel
