// What the MCP server offers: tools, each one entry of a table that the
// server lists and calls by name. The server knows nothing of what a tool
// does; a tool knows nothing of the protocol.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json_text.h"

namespace tandrel::mcp {

// What a call of a tool gives the model: one text, and whether it reports
// a refusal or a failure (the call did not do what was asked).
struct ToolResult {
  std::string text;
  bool is_error = false;
  // Run once the answer that holds this result has been written out whole,
  // and only then: a tool that hands something over marks it handed over
  // here, so that an answer that never left is not counted as seen.
  std::function<void()> after_written;
};

struct Tool {
  std::string name;
  std::string description;
  // The arguments' JSON Schema: an object with "properties" whose types are
  // "string", "integer" or "boolean", a "required" list and
  // "additionalProperties": false. The server checks every call against it
  // (tool_arguments.h), so run sees only arguments of that shape.
  JsonValue input_schema;
  std::function<ToolResult(const JsonValue& arguments)> run;
};

}  // namespace tandrel::mcp
