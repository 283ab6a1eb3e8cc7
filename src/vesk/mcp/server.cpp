/*
 * Turns one line of JSON-RPC into at most one answer line. handle_line has the line read into
 * elements, passes them through handle to handle_call, which picks the method, and gathers the
 * replies. Actions that must wait for the write travel beside the text, from ToolResult through
 * Reply to Answer, and the caller runs them. The one thing remembered between lines is
 * protocol_version_, set by initialize; ping and the tool methods do not depend on it.
 */
#include "vesk/mcp/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "vesk/mcp/tool_arguments.h"

namespace tandrel::mcp {
namespace {

JsonValue text_result(const ToolResult& result) {
  return {{"content", JsonValue::array({{{"type", "text"}, {"text", result.text}}})}, {"isError", result.is_error}};
}

}  // namespace

Server::Server(ServerInfo info, std::vector<Tool> tools) : info_(std::move(info)), tools_(std::move(tools)) {}

std::optional<Answer> Server::handle_line(std::string_view line) {
  const Line read = read_line(line);
  std::vector<std::string> lines;
  std::vector<std::function<void()>> afterwards;
  for (const Element& element : read.elements) {
    Reply reply = handle(element);
    if (reply.line) lines.push_back(std::move(*reply.line));
    if (reply.after_written) afterwards.push_back(std::move(reply.after_written));
  }
  // Blank lines, ignored elements and batches made up only of notifications end here, so no empty
  // batch array is written.
  if (lines.empty()) return std::nullopt;
  Answer answer{read.batch ? batch_text(lines) : std::move(lines.front()), nullptr};
  if (!afterwards.empty()) {
    // Actions run in the order of their calls, after the whole batch has been written as one line.
    answer.after_written = [afterwards = std::move(afterwards)] {
      for (const auto& action : afterwards) action();
    };
  }
  return answer;
}

Server::Reply Server::handle(const Element& element) {
  if (const Fault* fault = std::get_if<Fault>(&element)) {
    return {error_text(fault->id, fault->code, fault->message), nullptr};
  }
  if (const Call* call = std::get_if<Call>(&element)) {
    // The call is carried out even for a notification, so an initialize sent as one still sets
    // protocol_version_; its reply and any after_written are then discarded.
    Reply reply = handle_call(*call);
    // A notification is never answered, whatever came of it.
    if (call->notification) return {};
    return reply;
  }
  return {};
}

Server::Reply Server::handle_call(const Call& call) {
  if (call.method == "initialize") {
    std::string fault;
    JsonValue result = initialize(call.params, fault);
    if (!fault.empty()) return {error_text(call.id, kInvalidParams, fault), nullptr};
    return {result_text(call.id, result), nullptr};
  }
  if (call.method == "ping") return {result_text(call.id, JsonValue::object()), nullptr};
  if (call.method == "tools/list") return {result_text(call.id, tool_list()), nullptr};
  if (call.method == "tools/call") return call_tool(call);
  return {error_text(call.id, kMethodNotFound, fmt::format("Method not found: {}", call.method)), nullptr};
}

// A non-empty fault means refusal: the returned value is then unused and protocol_version_ keeps
// its earlier value.
JsonValue Server::initialize(const JsonValue& params, std::string& fault) {
  const auto asked = params.find("protocolVersion");
  if (asked == params.end() || !asked->is_string()) {
    fault = "Invalid params: initialize needs \"protocolVersion\", a string";
    return nullptr;
  }
  const std::string version = asked->get<std::string>();
  const bool served = std::ranges::find(kProtocolVersions, version) != kProtocolVersions.end();
  // A listed version is echoed back; any other is answered with the front entry, so the list must
  // stay newest first.
  protocol_version_ = served ? version : std::string(kProtocolVersions.front());
  JsonValue result = {
      {"protocolVersion", *protocol_version_},
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"serverInfo", {{"name", info_.name}, {"version", info_.version}}},
  };
  if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
  return result;
}

JsonValue Server::tool_list() const {
  JsonValue tools = JsonValue::array();
  for (const Tool& tool : tools_) {
    tools.push_back({{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}});
  }
  return {{"tools", std::move(tools)}};
}

Server::Reply Server::call_tool(const Call& call) {
  const auto name = call.params.find("name");
  if (name == call.params.end() || !name->is_string()) {
    return {error_text(call.id, kInvalidParams, "Invalid params: tools/call needs \"name\", a string"), nullptr};
  }
  // The first tool of that name wins, so a later one with the same name would be listed but not
  // called.
  const auto tool = std::ranges::find(tools_, name->get<std::string>(), &Tool::name);
  if (tool == tools_.end()) {
    return {error_text(call.id, kInvalidParams, fmt::format("Unknown tool: {}", name->get<std::string>())), nullptr};
  }
  // A missing or null "arguments" counts as an empty object, so a tool without required arguments
  // can be called without it.
  const auto given = call.params.find("arguments");
  const JsonValue arguments = given == call.params.end() || given->is_null() ? JsonValue::object() : *given;
  // Arguments that do not fit are the model's to correct: a result that
  // says what is wrong, not a protocol error.
  ToolResult result;
  if (const auto fault = arguments_fault(tool->input_schema, arguments)) {
    result = {fmt::format("{}: {}", tool->name, *fault), true, nullptr};
  } else {
    // An exception derived from std::exception becomes an error result, so it does not leave
    // handle_line and end the serving.
    try {
      result = tool->run(arguments);
    } catch (const std::exception& error) {
      result = {fmt::format("{}: {}", tool->name, error.what()), true, nullptr};
    }
  }
  return {result_text(call.id, text_result(result)), std::move(result.after_written)};
}

}  // namespace tandrel::mcp
