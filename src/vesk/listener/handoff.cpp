#include "vesk/listener/handoff.h"

#include "common/base/env_text.h"
#include "common/base/file_meta.h"
#include "common/records/plugin_lookup.h"
#include "common/wire/endpoint.h"
#include "platform/env.h"
#include "platform/process.h"
#include "vesk/output/console_lines.h"
#include "vesk/listener/handoff_environment.h"

namespace tandrel {

std::vector<std::string> handoff_child_arguments(const HandoffRequest& request) {
  std::vector<std::string> arguments{"poll", request.vesk_id, "listen"};
  if (request.psyche) {
    arguments.emplace_back("--psyche");
  } else if (request.live) {
    arguments.emplace_back("--live");
  }
  // Joined to their options, so that a value beginning with "-" is not read
  // as an option of its own.
  arguments.push_back("--session-id=" + request.session_id);
  arguments.push_back("--mode=" + request.mode);
  if (request.client_pid) arguments.push_back("--client-pid=" + std::to_string(*request.client_pid));
  if (request.color) arguments.push_back("--color=" + *request.color);
  return arguments;
}

int run_handoff(const HandoffRequest& request, LocalEndpoint& endpoint, std::filesystem::path target) {
  if (env_text("VESK_UNDER_WRAPPER")) {
    print_handoff_defer(request.vesk_id);
    return kHandoffDeferredStatus;
  }
  if (env_text("VESK_HANDOFF_CHILD")) {
    endpoint.unregister();
    remove_file_quietly(request.ready_path);
    print_handoff_bubble(request.vesk_id);
    return kHandoffBubbleStatus;
  }

  for (;;) {
    print_handoff(request.vesk_id, target);
    // The child finds no ready file, prepares the perch afresh and registers
    // its own endpoint.
    endpoint.unregister();
    remove_file_quietly(request.ready_path);

    const auto status =
        platform::spawn_and_wait(target, handoff_child_arguments(request), handoff_child_environment(platform::environment()));
    if (!status) {
      // A failed start carries its whole failure text as the context
      // ("CreateProcessW failed (err=N)"); other failures are described.
      const platform::Error& error = status.error();
      print_handoff_failed(request.vesk_id, error.context.empty() ? error.message() : error.context);
      return kHandoffSpawnFailedStatus;
    }
    if (*status != kHandoffBubbleStatus) return *status;

    const auto next = installed_vesk_exe_if_other();
    if (!next) {
      print_handoff_respawn_race(request.vesk_id);
      return kHandoffBubbleStatus;
    }
    print_handoff_respawn(request.vesk_id, *next);
    target = *next;
  }
}

}  // namespace tandrel
