// The environment a handoff child is started with.
#pragma once

#include "platform/process.h"

namespace tandrel {

// own in its order, without any VESK_HANDOFF_CHILD or TANDREL_TRAMPOLINE_GUARD
// (names compared ignoring ASCII letter case), followed by
// VESK_HANDOFF_CHILD=1 and TANDREL_TRAMPOLINE_GUARD=1.
platform::EnvironmentList handoff_child_environment(const platform::EnvironmentList& own);

}  // namespace tandrel
