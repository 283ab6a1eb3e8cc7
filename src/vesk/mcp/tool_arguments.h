// The check of a tool call's arguments against the tool's input schema, in
// the small part of JSON Schema that tools here use (tool.h): an object, the
// types of its properties, the required ones, no others.
//
// Thread safety: a pure function.
#pragma once

#include <optional>
#include <string>

#include "common/base/json_text.h"

namespace tandrel::mcp {

// What is wrong with the arguments, in words for the model that made the
// call ("\"to\" is required", "\"text\" must be a string"); nullopt when they
// fit the schema.
std::optional<std::string> arguments_fault(const JsonValue& schema, const JsonValue& arguments);

}  // namespace tandrel::mcp
