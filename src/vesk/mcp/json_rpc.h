// JSON-RPC 2.0 messages as the MCP server meets them: one JSON value a line,
// read into what it is (a request, a notification, a batch, or something to
// answer with an error), and the answers written as one line each.
//
// Thread safety: values and pure functions.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/json_text.h"

namespace tandrel::mcp {

// The error codes of JSON-RPC 2.0.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A request (it has an id, and wants an answer) or a notification (none).
struct Call {
  JsonValue id;               // a string or an integer; null for a notification
  bool notification = false;  // no id was given: nothing is answered
  std::string method;
  JsonValue params;  // an object (an empty one when none was given)
};

// An element that cannot be served: the error to answer it with, under the
// id it had when that could be read (null otherwise).
struct Fault {
  JsonValue id;
  int code = kInvalidRequest;
  std::string message;
};

// Nothing to answer: a response or error sent to us (the server sends no
// requests, so nothing waits for one), or a notification whose params are not
// an object (a notification is never answered, not even with an error).
struct Ignored {};

using Element = std::variant<Call, Fault, Ignored>;

// One line of input. A batch (a JSON array) gives each of its elements, in
// order, and batch is set; an empty batch is one Fault.
struct Line {
  std::vector<Element> elements;
  bool batch = false;
};

// Reads one line (its line feed removed; a carriage return before it is
// dropped too). A line that is not JSON gives one Fault with kParseError; a
// blank line gives no element.
Line read_line(std::string_view text);

// The answer lines, without their line feed: compact JSON in which no text
// holds a raw line break (a text that is not UTF-8 is written with U+FFFD).
std::string result_text(const JsonValue& id, const JsonValue& result);
std::string error_text(const JsonValue& id, int code, std::string_view message);

// The answers of a batch as one line: "[a,b,...]" of answer lines.
std::string batch_text(const std::vector<std::string>& answers);

}  // namespace tandrel::mcp
