// `vesk session`: the listener of the assistant session it is started in, as
// the plugin's monitor starts it, with nothing to pick. Its id is the one the
// session claims (session_claims.h: the project folder's name, -2, -3 ...
// while others hold those), the same id the session's hooks find. It records
// the session's id and runs as a live listener that ends when the session's
// client process has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tandrel {

struct SessionListenerOptions {
  std::optional<std::string> session_id;  // wins over the environment's
  std::uint64_t interval_ms = 500;
  std::optional<std::string> color;  // the --color choice, for a handoff child
};

// Runs the listener and returns the status its process should end with: the
// listener's own (listener_thread.h), or 1 when no id could be claimed.
int run_session_listener(const SessionListenerOptions& options);

}  // namespace tandrel
