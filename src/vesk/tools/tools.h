// The tools of `vesk mcp`, one function each, over the same library
// functions as the commands of the same names, and with the same words: a
// result is the receipt the command prints, and a refusal or failure is a
// result marked as an error. The table that names them is tool_table.h.
#pragma once

#include <string>
#include <string_view>

#include "common/base/json_text.h"
#include "vesk/mcp/tool.h"
#include "vesk/tools/caller.h"

namespace tandrel {

// Arguments have been checked against the tool's schema (tool_table.cpp).
mcp::ToolResult send_tool(const JsonValue& arguments, const Caller& caller);
mcp::ToolResult status_tool(const JsonValue& arguments, const Caller& caller);
mcp::ToolResult alarm_tool(const JsonValue& arguments, const Caller& caller);
mcp::ToolResult read_tool(const JsonValue& arguments, const Caller& caller);
mcp::ToolResult reply_tool(const JsonValue& arguments, const Caller& caller);
mcp::ToolResult log_tool(const JsonValue& arguments, const Caller& caller);

// A refusal, worded for the model: "<tool>: <why>".
inline mcp::ToolResult tool_refusal(std::string_view tool, std::string_view why) {
  return {std::string(tool) + ": " + std::string(why), true, nullptr};
}

}  // namespace tandrel
