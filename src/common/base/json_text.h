// The one JSON reader and the two JSON text forms of the tool.
//
// Reading is strict everywhere: exactly one JSON value surrounded by nothing
// but JSON whitespace, valid UTF-8, no byte-order mark, no NUL byte, arrays
// and objects nested at most a given number of levels. Objects keep their
// members in text order.
//
// Writing: the compact form (listener record, project history) has no
// whitespace at all; the pretty form (pulse files) indents by two spaces and
// writes ": " after keys, "[]" and "{}" for empty containers and no trailing
// newline. Both escape texts as \" \\ \b \t \n \f \r, other controls below
// U+0020 as \u00xx with lower-case hex digits, and write everything else
// (U+007F and non-ASCII included) raw as UTF-8.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tandrel {

using JsonValue = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that the reader accepts by
// default; the outermost array or object counts as one level.
inline constexpr int kMaxJsonNesting = 127;

// What differs between the documents that are read.
struct JsonReadRules {
  bool array_only = false;  // the top-level value must be an array
  int max_nesting = kMaxJsonNesting;
};

// Whether the text's arrays and objects nest at most max_depth levels deep,
// brackets inside strings excluded. Exact for well-formed JSON; anything else
// fails its parse anyway. Checked before parsing, so that a deep document is
// refused without being built: copying, comparing or writing a parsed value
// recurses once per level and would exhaust the stack.
bool json_nesting_within(std::string_view text, int max_depth);

// The value, or nullopt when the text breaks any rule above. Duplicate keys
// keep the position of the first occurrence and the value of the last. A
// callback sees the parser's events (it must keep every value: return true).
std::optional<JsonValue> parse_json(std::string_view text, const JsonReadRules& rules = {},
                                    const JsonValue::parser_callback_t& callback = nullptr);

// The text forms. Each fails, with the writer's description, when a text in
// the value is not valid UTF-8.
std::expected<std::string, std::string> compact_json(const JsonValue& value);
std::expected<std::string, std::string> pretty_json(const JsonValue& value);

}  // namespace tandrel
