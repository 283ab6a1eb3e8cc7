// Claiming a session's listener id, as its hooks and its listener do:
// session_claims.h's choice, with what waits for an id (what_waits.h) keeping
// an ended session's id for it.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "common/records/session_claims.h"

namespace tandrel {

std::expected<std::string, std::string> claim_session_listener_id(const Claimant& claimant,
                                                                  std::chrono::milliseconds lock_bound);

}  // namespace tandrel
