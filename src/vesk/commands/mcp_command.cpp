// `vesk mcp`: the tools send, reply, status, alarm and log (and read, with
// --id) as an MCP server on standard input and output, for the model of a
// session to call by name.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/wire/frame_decoder.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/commands.h"
#include "vesk/listener/exit_status.h"
#include "vesk/sending/recipient_check.h"
#include "vesk/mcp/serve.h"
#include "vesk/mcp/server.h"
#include "vesk/output/version.h"
#include "vesk/tools/tool_table.h"

namespace tandrel {
namespace {

// A request carries at most one message, of at most the size a listener
// takes; its text may come escaped in JSON at six bytes a byte (\u00XX).
constexpr std::size_t kMaxRequestLineBytes = 6 * std::size_t{kMaxFrameBytes} + 64 * 1024;

}  // namespace

int mcp_command(const Arguments& arguments) {
  CommandParser parser("mcp", "Serve the tools send, reply, status, alarm and log to an MCP client over standard "
                              "input and output (JSON-RPC, one message a line), until the input ends or an "
                              "interrupt comes. Messages go out from the session's listener id, or from --id.");
  std::optional<std::string> id;
  parser.app
      .add_option("--id", id,
                  "act for this listener id, for a client that runs no listener: the tool read then returns what "
                  "waits for it")
      ->check(kListenerIdCheck);
  if (const auto status = parse_command(parser, arguments)) return *status;
  // Other sessions send to the id before anything has waited for it: a send
  // to an id nothing is known of would be refused as a typo.
  if (id) {
    if (auto known = make_recipient_known(home_with_veskery(), *id); !known) {
      write_err(fmt::format("vesk: mcp: {} cannot be made known to senders: {}\n", *id, known.error().message()));
      return kExitFailure;
    }
  }

  const Caller caller{id};
  mcp::Server server({"vesk", std::string(kVeskVersion), server_instructions(caller)}, vesk_tools(caller));
  const auto served = mcp::serve_standard_input(server, kMaxRequestLineBytes);
  if (!served) {
    write_err(fmt::format("vesk: mcp: {}\n", served.error().message()));
    return kExitFailure;
  }
  return *served == mcp::ServeEnd::output_failed ? kExitFailure : kExitOk;
}

}  // namespace tandrel
