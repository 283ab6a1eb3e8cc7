#include "vesk/session/session_listener.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "common/base/clock.h"
#include "common/base/file_meta.h"
#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/records/assistant_session.h"
#include "common/records/listener_record.h"
#include "common/records/process_checks.h"
#include "common/records/session_claims.h"
#include "common/records/stop_request.h"
#include "platform/process.h"
#include "vesk/listener/exit_status.h"
#include "vesk/listener/listener_thread.h"
#include "vesk/session/session_claim.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Two listeners starting at once in one folder wait for each other's claim
// no longer than this.
constexpr std::chrono::milliseconds kListenerClaimLockBound{5000};

// An earlier listener of the same session (the client re-armed its monitor)
// is asked to stop and given this long to do it.
constexpr std::chrono::milliseconds kEarlierListenerGrace{3000};

bool wait_until_ended(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (platform::process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Makes way on the claimed perch: an earlier listener of this session (same
// session id, or started under the same client) is asked to stop; a stop
// request left behind where no listener runs is dropped, since it would end
// this listener at once. A live listener of anyone else stays, and the
// duplicate check will say so.
void make_way(const Perch& perch, const Claimant& claimant) {
  const auto record = read_listener_record(perch.record);
  const auto pid = record ? record->pid.as_number() : std::nullopt;
  if (!pid || *pid == platform::current_pid() || !record_owner_alive(perch.record, *pid)) {
    remove_stop_request(perch);
    return;
  }
  const bool same_session = record->session_id == claimant.session_id ||
                            (claimant.client_pid != 0 && record->parent_pid == claimant.client_pid);
  if (!same_session) return;
  // Made for that listener alone: if it never takes it, this one does not
  // either (stop_request.h).
  if (!request_stop(perch, *pid)) return;
  (void)wait_until_ended(*pid, kEarlierListenerGrace);
}

}  // namespace

int run_session_listener(const SessionListenerOptions& options) {
  const std::optional<std::string> session_id = options.session_id ? options.session_id : assistant_session_id();
  if (!session_id) {
    // Claiming an id for no conversation would keep it from the session
    // that starts in this folder next.
    write_err(
        "vesk session: not inside an assistant session (neither CLAUDE_CODE_SESSION_ID nor VESK_SESSION_ID is set, "
        "and no --session-id was given); nothing was claimed. To run a listener by hand: vesk poll <id> listen\n");
    return kExitUsage;
  }

  std::uint32_t client_pid = assistant_client_pid();
  if (client_pid != 0 && !platform::process_alive(client_pid)) client_pid = 0;

  // Without a client to tie the claim to, the listener's own process holds it.
  const Claimant claimant{*session_id, client_pid != 0 ? client_pid : platform::current_pid(), project_dir_text()};
  const auto id = claim_session_listener_id(claimant, kListenerClaimLockBound);
  if (!id) {
    write_err(fmt::format("vesk: no listener id for this session: {}\n", id.error()));
    return 1;
  }
  // A claimed id is a plain one: its perch is the top-level directory of the id.
  make_way(home_with_veskery().perch(*id), claimant);

  PollOptions poll;
  poll.vesk_id = *id;
  poll.live = true;
  poll.session_id = session_id;
  poll.interval_ms = options.interval_ms;
  poll.color = options.color;
  if (client_pid != 0) poll.client_pid = client_pid;
  const int status = run_listener_guarded(poll);
  // The client has ended without the session's end hook (it was killed, say):
  // from now on, what is sent to the id waits for this conversation.
  if (client_pid != 0 && !platform::process_alive(client_pid)) {
    (void)record_session_end(claimant, now_secs(), kListenerClaimLockBound);
  }
  return status;
}

}  // namespace tandrel
