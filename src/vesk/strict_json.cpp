#include "vesk/strict_json.h"

#include "common/json_text.h"
#include "common/utf8.h"

namespace tandrel {

std::optional<JsonValue> parse_json_array(std::string_view text) {
  // The JSON library would skip a byte-order mark silently; the file format
  // has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // It would also take a NUL byte for the end of the input. A raw NUL is
  // never valid JSON, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!is_valid_utf8(text) || !json_nesting_within(text, kMaxJsonNesting)) return std::nullopt;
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
