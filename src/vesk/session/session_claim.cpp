/*
 * Hands claim_listener_id a test of whether anything still waits for a given id.
 */
#include "vesk/session/session_claim.h"

#include "common/base/clock.h"
#include "common/layout/home.h"
#include "vesk/alarms/what_waits.h"

namespace tandrel {

std::expected<std::string, std::string> claim_session_listener_id(const Claimant& claimant,
                                                                  std::chrono::milliseconds lock_bound) {
  // With no existing home the test answers false; home and clock are read afresh on each call.
  return claim_listener_id(claimant, lock_bound, [](const std::string& id) {
    const std::optional<Home> home = existing_home();
    return home && what_waits_for(*home, id, now_secs()).anything();
  });
}

}  // namespace tandrel
