/*
 * Splits one line of input into calls, faults to answer and elements to ignore, and writes answers
 * back as single lines of JSON. read_line parses the text and hands the one value, or each element
 * of a batch in order, to read_element, so a bad element costs only its own place in the batch.
 * The answer writers share line_of, and batch_text joins texts that are already JSON.
 */
#include "vesk/mcp/json_rpc.h"

#include <fmt/format.h>

namespace tandrel::mcp {
namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// An id as JSON-RPC and MCP have it: a string or an integer.
bool valid_id(const JsonValue& id) { return id.is_string() || id.is_number_integer(); }

Element read_element(const JsonValue& value) {
  if (!value.is_object()) return Fault{nullptr, kInvalidRequest, "Invalid Request: a message is a JSON object"};
  const auto id = value.find("id");
  const bool has_id = id != value.end();
  // The id to answer a fault with: the message's own when it can be one.
  const JsonValue answer_id = has_id && valid_id(*id) ? *id : JsonValue(nullptr);
  const auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") {
    return Fault{answer_id, kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\""};
  }
  const auto method = value.find("method");
  if (method == value.end()) {
    // This has the shape of a response, so it is dropped: a fault would answer an answer.
    if (has_id && (value.contains("result") || value.contains("error"))) return Ignored{};
    return Fault{answer_id, kInvalidRequest, "Invalid Request: no \"method\""};
  }
  if (!method->is_string()) return Fault{answer_id, kInvalidRequest, "Invalid Request: \"method\" must be a string"};
  if (has_id && !valid_id(*id)) {
    return Fault{nullptr, kInvalidRequest, "Invalid Request: \"id\" must be a string or an integer"};
  }
  // A missing id makes the call a notification. An id of null is not missing: it was refused just
  // above.
  Call call{has_id ? *id : JsonValue(nullptr), !has_id, method->get<std::string>(), JsonValue::object()};
  if (const auto params = value.find("params"); params != value.end()) {
    if (!params->is_object()) {
      // A notification gets no answer, even for bad params.
      if (!has_id) return Ignored{};
      return Fault{answer_id, kInvalidParams, "Invalid params: \"params\" must be an object"};
    }
    call.params = *params;
  }
  return call;
}

std::string line_of(const JsonValue& message) {
  // Indent -1 keeps the message on one line, and replace puts U+FFFD for invalid UTF-8, where the
  // strict handler would throw.
  return message.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace

Line read_line(std::string_view text) {
  Line line;
  if (blank(text)) return line;
  if (text.ends_with('\r')) text.remove_suffix(1);
  const std::optional<JsonValue> value = parse_json(text);
  if (!value) {
    line.elements.push_back(Fault{nullptr, kParseError, "Parse error: the line is not one JSON value in UTF-8"});
    return line;
  }
  if (!value->is_array()) {
    line.elements.push_back(read_element(*value));
    return line;
  }
  if (value->empty()) {
    line.elements.push_back(Fault{nullptr, kInvalidRequest, "Invalid Request: an empty batch"});
    return line;
  }
  // Set by the array, not by the count: a batch holding one message is still a batch.
  line.batch = true;
  for (const JsonValue& element : *value) line.elements.push_back(read_element(element));
  return line;
}

std::string result_text(const JsonValue& id, const JsonValue& result) {
  JsonValue message = {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
  return line_of(message);
}

std::string error_text(const JsonValue& id, int code, std::string_view message) {
  JsonValue answer = {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::string(message)}}}};
  return line_of(answer);
}

std::string batch_text(const std::vector<std::string>& answers) {
  std::string text = "[";
  for (const std::string& answer : answers) {
    // A size above 1 means an answer already follows the bracket: two answers {} grow the text
    // from [ to [{} to [{},{} before the close.
    if (text.size() > 1) text += ',';
    text += answer;
  }
  return text + "]";
}

}  // namespace tandrel::mcp
