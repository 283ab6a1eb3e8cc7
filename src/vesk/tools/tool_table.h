// The MCP tools of vesk by name: one entry a tool, with its description and
// its arguments' schema, and the instructions that tell the model what they
// are for.
#pragma once

#include <string>
#include <vector>

#include "vesk/mcp/tool.h"
#include "vesk/tools/caller.h"

namespace tandrel {

// The tools offered to this caller: read only where the server has an id
// of its own (a client without the listener's monitor).
std::vector<mcp::Tool> vesk_tools(const Caller& caller);

// The server's instructions to the model, for this caller.
std::string server_instructions(const Caller& caller);

}  // namespace tandrel
