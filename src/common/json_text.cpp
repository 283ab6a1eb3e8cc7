#include "common/json_text.h"

#include "common/utf8.h"

namespace tandrel {

std::expected<std::string, std::string> compact_json(const nlohmann::ordered_json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::optional<nlohmann::ordered_json> parse_json(std::string_view text,
                                                 const nlohmann::ordered_json::parser_callback_t& callback) {
  // The parser would skip a leading byte-order mark; a record never has one.
  if (text.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(text)) return std::nullopt;
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(text.begin(), text.end(), callback, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace tandrel
