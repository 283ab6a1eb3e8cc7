// `vesk forget <id>`: removes what a stopped listener left behind; the work
// is remove_stopped_listener's.
#include <fmt/format.h>

#include <string>

#include "common/base/output.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/commands.h"
#include "vesk/home/listener_removal.h"
#include "vesk/listener/exit_status.h"

namespace tandrel {

int forget_command(const Arguments& arguments) {
  CommandParser parser("forget", "Remove what a stopped listener left: its perch, its pulse file and its registry "
                                 "row. Refused while it runs, and while messages or alarms wait for it unless "
                                 "--force is given.");
  std::string id;
  bool force = false;
  parser.app.add_option("id", id, "listener id")->required()->check(kListenerIdCheck);
  parser.app.add_flag("--force", force, "forget it even though messages or alarms wait for it (they are lost)");
  if (const auto status = parse_command(parser, arguments)) return *status;

  const auto removed = remove_stopped_listener(id, force);
  if (!removed) {
    write_err(fmt::format("vesk: {}\n", removed.error().text));
    return removed.error().kind == RemovalRefusal::unknown ? kExitUnknownListener : kExitFailure;
  }
  write_out(*removed + "\n");
  return kExitOk;
}

}  // namespace tandrel
