// The strict JSON reading and the pretty text form shared by everything that
// reads or writes pulse files.
//
// Reading accepts exactly one top-level array of arbitrary values, followed by
// nothing but JSON whitespace (space, tab, line feed, carriage return). It
// rejects a leading byte-order mark, bytes that are not valid UTF-8, and
// arrays or objects nested more than 127 levels deep (the top array is one
// level). Objects keep their members in file order.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace tandrel {

using JsonValue = nlohmann::ordered_json;

// The array, or nullopt when the text breaks any rule above.
std::optional<JsonValue> parse_json_array(std::string_view text);

// Two-space pretty text: "[]" for an empty array, ": " after keys, control
// characters as short escapes or \u00xx (lower-case hex), every other
// character as raw UTF-8, no trailing newline. nullopt when a string in the
// value is not valid UTF-8.
std::optional<std::string> pretty_json_text(const JsonValue& value);

}  // namespace tandrel
