// send_to_machine (machines.h): the sender's side of a message to another
// machine. The message is in the outbox before anything is said of it; the
// wait only reads.
#include <thread>

#include "common/store/sqlite_error.h"
#include "vesk/bridge/bridge_files.h"
#include "vesk/bridge/machines.h"
#include "vesk/bridge/carrier_id.h"
#include "vesk/bridge/outbox.h"

namespace tandrel::bridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Looks often at first, when the answer from a connected pair of bridges
// comes within milliseconds, then less.
milliseconds look_pause(steady_clock::duration waited) {
  return waited < std::chrono::seconds(1) ? milliseconds(10) : milliseconds(100);
}

void describe_bridges(const Home& home, const Address& to, RemoteReceipt& receipt) {
  const auto state = running_bridge(home.bridge());
  receipt.bridge_running = state.has_value();
  receipt.bridge_connected = state && state->connected;
  for (const Presence& machine : other_machines(home)) {
    if (machine.host == to.host) receipt.target_connected = true;
  }
}

}  // namespace

RemoteReceipt send_to_machine(const Home& home, const Address& to, const MachineMessage& sent, milliseconds wait,
                              bool until_shown) {
  RemoteReceipt receipt;
  auto outbox = Outbox::open(home.bridge().outbox);
  if (!outbox) {
    receipt.not_sent = "the outbox cannot be opened: " + sqlite::error_text(outbox.error());
    return receipt;
  }
  receipt.id = new_carrier_id(sent.msg_id);
  OutboxMessage message;
  message.id = receipt.id;
  message.to_host = to.host;
  message.to_id = to.id;
  message.from_id = sent.from_id;
  message.body = sent.body;
  message.created_ms = now_ms();
  message.msg_id = sent.msg_id;
  message.re = sent.re;
  if (auto added = outbox->add(message); !added) {
    receipt.not_sent = "the outbox cannot be written: " + sqlite::error_text(added.error());
    return receipt;
  }
  raise_outbox_flag(home.bridge());

  const auto start = steady_clock::now();
  for (;;) {
    if (const auto found = outbox->find(receipt.id)) {
      receipt.state = found->state;
      receipt.detail = found->detail;
    }
    const bool done = until_shown ? receipt.state == DeliveryState::shown || receipt.state == DeliveryState::refused
                                  : settled(receipt.state);
    const auto waited = steady_clock::now() - start;
    if (done || waited >= wait) break;
    std::this_thread::sleep_for(std::min(look_pause(waited), std::chrono::ceil<milliseconds>(wait - waited)));
  }
  describe_bridges(home, to, receipt);
  return receipt;
}

}  // namespace tandrel::bridge
