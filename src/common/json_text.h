// The compact JSON text form shared by every file the listener rewrites as
// JSON (the listener record and its project history): no whitespace at all,
// members in map order, texts escaped as \" \\ \b \t \n \f \r, other controls
// below U+0020 as \u00xx with lower-case hex digits, and everything else
// (U+007F and non-ASCII included) written raw as UTF-8.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tandrel {

// The compact text of a value. Fails, with the writer's description, when a
// text in it is not valid UTF-8.
std::expected<std::string, std::string> compact_json(const nlohmann::ordered_json& value);

// Parses text that must be exactly one JSON value, optionally surrounded by
// whitespace, in valid UTF-8 without a byte-order mark. Duplicate keys keep
// the position of the first occurrence and the value of the last. A callback
// sees the parser's events (it must keep every value: return true).
std::optional<nlohmann::ordered_json> parse_json(std::string_view text,
                                                 const nlohmann::ordered_json::parser_callback_t& callback = nullptr);

}  // namespace tandrel
