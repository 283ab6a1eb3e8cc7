/*
 * Hands a message to the bridge for a listener on another machine, then turns the receipt into
 * lines for the person and an exit status. Failures go to standard error, progress to standard
 * output. The status says how far the message came: kExitOk once it is read, or queued over there
 * with no wait asked for, and kExitStillQueued while it is short of that.
 */
#include "vesk/commands/machine_send.h"

#include <fmt/format.h>

#include "common/base/output.h"
#include "common/layout/home.h"
#include "vesk/alarms/duration.h"
#include "vesk/bridge/machines.h"
#include "vesk/listener/exit_status.h"

namespace tandrel {
namespace {

// "web on devbox": how the lines name a listener of another machine.
std::string listener_on(const bridge::Address& to) { return fmt::format("{} on {}", to.id, to.host); }

// Where a message that has not reached the other machine yet is, and why.
std::string on_its_way(const bridge::Address& to, const bridge::RemoteReceipt& receipt) {
  // Asked first, because a stored message has left this machine and the state of the local bridge
  // no longer explains the delay.
  if (receipt.state == bridge::DeliveryState::stored) {
    return fmt::format("stored in the stream for {}; {}", to.host,
                       receipt.target_connected ? "no receipt from its bridge yet" : "its bridge is not connected");
  }
  // Goes from the nearest obstacle outward: a bridge that is not running must be named before its
  // missing connection, or the server would get the blame.
  if (!receipt.bridge_running) return "waiting in this machine's outbox; its bridge is not running";
  if (!receipt.bridge_connected) return "waiting in this machine's outbox; the server cannot be reached";
  return "waiting in this machine's outbox; not sent yet";
}

}  // namespace

int send_to_other_machine(const bridge::Address& to, const std::string& sender, const std::string& body,
                          std::optional<std::chrono::milliseconds> wait) {
  const Home home = home_with_veskery();
  // wait does two jobs: its value bounds the waiting, 5 seconds when it is not set, and its
  // presence says that the caller wants the showing.
  const bridge::RemoteReceipt receipt =
      bridge::send_to_machine(home, to, sender, body, wait.value_or(kMachineReceiptWait), wait.has_value());
  const std::string recipient = bridge::address_text(to);
  // Comes before the switch, since a message that was not sent has a reason to tell and no
  // progress.
  if (receipt.not_sent) {
    write_err(fmt::format("vesk: not sent to {}: {}\n", recipient, *receipt.not_sent));
    return kExitFailure;
  }
  switch (receipt.state) {
    case bridge::DeliveryState::refused:
      write_err(fmt::format("vesk: not delivered to {}: {}\n", recipient, receipt.detail));
      return kExitFailure;
    case bridge::DeliveryState::shown:
      write_out(fmt::format("read by the listener of {}\n", listener_on(to)));
      if (wait) write_out(fmt::format("shown to the session of {}\n", listener_on(to)));
      return kExitOk;
    case bridge::DeliveryState::kept:
    case bridge::DeliveryState::queued:
      write_out(fmt::format("queued in the spool of {}\n", listener_on(to)));
      // The same state gives two statuses: queued is enough for a plain send, but falls short when
      // the caller waited for the showing.
      if (!wait) return kExitOk;
      write_out(fmt::format("still queued in the spool of {} after {}\n", listener_on(to), duration_text(*wait)));
      return kExitStillQueued;
    // Both leave the switch for the shared ending, which returns kExitStillQueued even without a
    // wait, as the message is not yet in the other listener's spool.
    case bridge::DeliveryState::waiting:
    case bridge::DeliveryState::stored:
      break;
  }
  write_out(on_its_way(to, receipt) + "\n");
  return kExitStillQueued;
}

}  // namespace tandrel
