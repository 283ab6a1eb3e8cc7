/*
 * Settles which listener id a call acts for: the one given at start wins, else the claim found for
 * the current claimant.
 */
#include "vesk/tools/caller.h"

#include "common/records/assistant_session.h"
#include "common/records/session_claims.h"
#include "platform/process.h"

namespace tandrel {

std::optional<std::string> own_id(const Caller& caller) {
  if (caller.id) return caller.id;
  std::optional<Claimant> claimant = current_claimant();
  if (!claimant) return std::nullopt;
  // A pid of 0 counts as not set; only then does the parent process stand in.
  if (claimant->client_pid == 0) claimant->client_pid = platform::parent_pid();
  return claimed_listener_id(*claimant);
}

}  // namespace tandrel
