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

// The deepest nesting of arrays and objects that the readers accept; the
// outermost array or object counts as one level.
inline constexpr int kMaxJsonNesting = 127;

// Whether the text's arrays and objects nest at most max_depth levels deep,
// brackets inside strings excluded. Exact for well-formed JSON; anything else
// fails its parse anyway. Checked before parsing, so that a deep document is
// refused without being built: copying, comparing or writing a parsed value
// recurses once per level and would exhaust the stack.
bool json_nesting_within(std::string_view text, int max_depth);

// Parses text that must be exactly one JSON value, optionally surrounded by
// whitespace, in valid UTF-8 without a byte-order mark, nested at most
// kMaxJsonNesting levels deep. Duplicate keys keep the position of the first
// occurrence and the value of the last. A callback sees the parser's events
// (it must keep every value: return true).
std::optional<nlohmann::ordered_json> parse_json(std::string_view text,
                                                 const nlohmann::ordered_json::parser_callback_t& callback = nullptr);

}  // namespace tandrel
