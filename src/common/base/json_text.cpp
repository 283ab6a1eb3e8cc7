#include "common/base/json_text.h"

#include "common/base/utf8.h"

namespace tandrel {
namespace {

std::expected<std::string, std::string> dump(const JsonValue& value, int indent) {
  try {
    return value.dump(indent, ' ', /*ensure_ascii=*/false, JsonValue::error_handler_t::strict);
  } catch (const JsonValue::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

bool json_nesting_within(std::string_view text, int max_depth) {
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

std::optional<JsonValue> parse_json(std::string_view text, const JsonReadRules& rules,
                                    const JsonValue::parser_callback_t& callback) {
  // The parser would skip a leading byte-order mark silently; no document of
  // ours has one, and JSON text must not begin with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // A raw NUL is never valid JSON, not even inside a string; refuse it before
  // any reader can take it for the end of the input.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!is_valid_utf8(text) || !json_nesting_within(text, rules.max_nesting)) return std::nullopt;
  JsonValue value = JsonValue::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  if (rules.array_only && !value.is_array()) return std::nullopt;
  return value;
}

std::expected<std::string, std::string> compact_json(const JsonValue& value) { return dump(value, -1); }

std::expected<std::string, std::string> pretty_json(const JsonValue& value) { return dump(value, 2); }

}  // namespace tandrel
