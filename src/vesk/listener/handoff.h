// Handing the listener's place over to the installed executable when that is
// not the one running. The listener becomes a trampoline: it runs the
// installed executable as a child with the same streams, directory and
// listener id, waits for it, and ends with the child's status. A child that
// would hand off in turn exits with 42 ("bubble") and the trampoline starts
// whatever is installed at that moment instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/listener/exit_status.h"

namespace tandrel {

class LocalEndpoint;


struct HandoffRequest {
  std::string vesk_id;
  std::filesystem::path ready_path;  // the perch's ready file
  bool live = false;
  bool psyche = false;
  std::string session_id;  // the session id the listener recorded
  std::string mode;
  std::optional<std::uint32_t> client_pid;
  std::optional<std::string> color;  // the listener's --color choice, when it was given one
};

// The child's arguments after the program: poll <id> listen [--psyche|--live]
// --session-id=<session> --mode=<mode> [--client-pid=<pid>] [--color=<choice>],
// so that the successor records the same session and mode, watches the same
// client and colours its lines alike.
std::vector<std::string> handoff_child_arguments(const HandoffRequest& request);

// Runs the handoff and returns the status the process should end with: 2
// when deferred to a wrapper (VESK_UNDER_WRAPPER), 42 when this listener is
// itself a handoff child or no executable is left after a bubble, 1 when a
// child cannot be started, else the child's status.
int run_handoff(const HandoffRequest& request, LocalEndpoint& endpoint, std::filesystem::path target);

}  // namespace tandrel
