// An MCP server over a line transport: it takes one line of JSON-RPC at a
// time and gives the lines that answer it. It answers initialize (with
// protocol version negotiation), ping, tools/list and tools/call, takes the
// initialized notification, and answers anything else it is asked with
// "method not found"; notifications it does not know are passed over. Tool
// calls are served one at a time, in the order they come.
//
// Thread safety: one server belongs to one thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json_text.h"
#include "vesk/mcp/json_rpc.h"
#include "vesk/mcp/tool.h"

namespace tandrel::mcp {

// The protocol versions served, newest first. A client that asks for one of
// them gets it; any other request gets the newest, which the client may
// then refuse by closing.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};

struct ServerInfo {
  std::string name;
  std::string version;
  // What the model is told about the tools, under the server's name.
  std::string instructions;
};

// One answer line (without its line feed) and what to run once it has been
// written whole (tool.h's after_written; empty when there is nothing).
struct Answer {
  std::string line;
  std::function<void()> after_written;
};

class Server {
 public:
  Server(ServerInfo info, std::vector<Tool> tools);

  // The answers to one line of input: none for a notification or a blank
  // line, one for a request (or a fault), one line for a whole batch.
  std::optional<Answer> handle_line(std::string_view line);

  // The version agreed at initialize; nullopt before.
  const std::optional<std::string>& protocol_version() const { return protocol_version_; }

 private:
  struct Reply {
    std::optional<std::string> line;  // nullopt: nothing to answer
    std::function<void()> after_written;
  };
  Reply handle(const Element& element);
  Reply handle_call(const Call& call);
  JsonValue initialize(const JsonValue& params, std::string& fault);
  JsonValue tool_list() const;
  Reply call_tool(const Call& call);

  ServerInfo info_;
  std::vector<Tool> tools_;
  std::optional<std::string> protocol_version_;
};

}  // namespace tandrel::mcp
