// Test support: the vesk command with short wait bounds. Where a test shows
// what vesk does when another process keeps it waiting (a locked spool, a
// recipient that never answers), it runs vesk as a helper of the test binary
// that installs kQuickWaits first, so the test waits fractions of a second
// instead of the real bounds.
#pragma once

#include <chrono>

#include "common/base/wait_bounds.h"

namespace tandrel::testing {

// Short enough to keep a test quick; send_confirm stays well above
// database_busy, so a recipient that gives up on its spool answers before
// its sender gives up on it.
inline constexpr WaitBounds kQuickWaits{
    .database_busy = std::chrono::milliseconds(500),
    .pulse_writer_lock = std::chrono::milliseconds(500),
    .pulse_settled = std::chrono::milliseconds(300),
    .send_confirm = std::chrono::milliseconds(2000),
};

// The helper's name: the test binary run with "--helper", this name and
// vesk's own arguments is vesk under kQuickWaits (VeskHome::start_quick_vesk).
inline constexpr const char* kQuickVeskHelper = "quick_vesk";

}  // namespace tandrel::testing
