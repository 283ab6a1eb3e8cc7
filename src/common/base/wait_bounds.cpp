/*
 * Serves the wait bounds in force through one atomic pointer, where null means the defaults.
 */
#include "common/base/wait_bounds.h"

#include <atomic>

namespace tandrel {
namespace {

const WaitBounds default_bounds;
std::atomic<const WaitBounds*> current_bounds{nullptr};

}  // namespace

const WaitBounds& wait_bounds() {
  const WaitBounds* installed = current_bounds.load();
  return installed != nullptr ? *installed : default_bounds;
}

ScopedWaitBounds::ScopedWaitBounds(const WaitBounds& bounds)
    : bounds_(bounds), previous_(current_bounds.exchange(&bounds_)) {}

// Nested objects must end in reverse order, or previous_ may name bounds already destroyed.
ScopedWaitBounds::~ScopedWaitBounds() { current_bounds.store(previous_); }

}  // namespace tandrel
