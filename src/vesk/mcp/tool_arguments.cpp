/*
 * Checks a call's arguments against the tool's schema and words the first fault found: first that
 * they are an object, then the required names, then each given argument's name and type.
 */
#include "vesk/mcp/tool_arguments.h"

#include <fmt/format.h>

namespace tandrel::mcp {
namespace {

bool has_type(const JsonValue& value, const std::string& type) {
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  // A type name outside these four matches no value.
  return false;
}

std::string article(const std::string& type) { return type == "integer" ? "an integer" : "a " + type; }

}  // namespace

std::optional<std::string> arguments_fault(const JsonValue& schema, const JsonValue& arguments) {
  if (!arguments.is_object()) return "the arguments must be an object";
  const JsonValue properties = schema.value("properties", JsonValue::object());
  for (const auto& name : schema.value("required", JsonValue::array())) {
    if (!arguments.contains(name.get<std::string>())) return fmt::format("\"{}\" is required", name.get<std::string>());
  }
  for (const auto& [name, value] : arguments.items()) {
    const auto property = properties.find(name);
    if (property == properties.end()) {
      // A schema that leaves out additionalProperties accepts unknown names, and their values are
      // not checked.
      if (schema.value("additionalProperties", true)) continue;
      return fmt::format("\"{}\" is not an argument of this tool", name);
    }
    const std::string type = property->value("type", "");
    // For "count" declared as integer and given as the string "3", the text is: "count" must be an
    // integer.
    if (!has_type(value, type)) return fmt::format("\"{}\" must be {}", name, article(type));
  }
  return std::nullopt;
}

}  // namespace tandrel::mcp
