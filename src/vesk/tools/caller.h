// Whom the MCP tools act for: the listener id the server was started with
// (vesk mcp --id, for a client without monitors), or else the one that the
// assistant session it serves has claimed, as the commands find it.
#pragma once

#include <optional>
#include <string>

namespace tandrel {

struct Caller {
  // --id: the tools act for this id, whatever the session claimed; a client
  // that runs no listener reads its messages with the read tool.
  std::optional<std::string> id;
};

// The id the tools send from and set alarms for: the caller's own, else the
// session's claim, looked up afresh at each call (the session's listener may
// claim its id after the server started); nullopt when there is neither.
//
// The assistant's client starts its MCP servers itself, without CLAUDE_PID,
// and keeps one running with the session id of its start when /clear starts
// a new session: the client is the server's parent, so its process names the
// claim when CLAUDE_PID does not, and the claim of its client in this folder
// still answers once the session id has moved on.
std::optional<std::string> own_id(const Caller& caller);

}  // namespace tandrel
