// The listeners that run on this machine, as the bridge publishes them to
// the other machines: every registry row whose recorded process still runs,
// with whether its session is busy and since when it runs. Reads only.
#pragma once

#include <vector>

#include "common/layout/layout.h"
#include "vesk/bridge/wire.h"

namespace tandrel::bridge {

// In registry order (by id); a registry that cannot be read lists none.
std::vector<PresentListener> local_listeners(const Home& home);

// Whether id is known on this machine: a perch of it exists (a listener
// ran, or messages wait for it).
bool known_here(const Home& home, const std::string& id);

// Whether a listener of id runs here, and whether its session is idle.
struct LocalListenerState {
  bool running = false;
  bool idle = false;
};
LocalListenerState local_listener_state(const Home& home, const std::string& id);

}  // namespace tandrel::bridge
