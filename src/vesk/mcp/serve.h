// The MCP server's transport: lines of JSON-RPC read from standard input,
// each answer written as one line to standard output through the output
// sink (common/base/output.h), until the input ends or the server is
// stopped. Nothing else may write to standard output meanwhile.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "platform/error.h"
#include "platform/input_reader.h"
#include "vesk/mcp/server.h"

namespace tandrel::mcp {

enum class ServeEnd {
  input_closed,   // the client closed standard input
  stopped,        // an interrupt, or the reader was stopped
  output_failed,  // an answer could not be written: the client is gone
};

using ReadChunk = std::function<platform::InputChunk(std::span<char> buffer)>;

// Serves the lines that read gives until it gives the end or a stop. Each
// answer is written whole, then its after_written runs. A line longer than
// max_line_bytes is answered with a parse error and not kept; a last line
// without a line feed is served when the input ends.
ServeEnd serve_lines(Server& server, const ReadChunk& read, std::size_t max_line_bytes);

// serve_lines over standard input, stopped by the first interrupt (SIGINT or
// SIGTERM; Ctrl-C, Ctrl-Break or the console's closing on Windows).
// Errors: the reader could not be made.
platform::Result<ServeEnd> serve_standard_input(Server& server, std::size_t max_line_bytes);

}  // namespace tandrel::mcp
