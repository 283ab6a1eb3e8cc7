// The Windows build: no bridge. A recipient with a machine is refused with
// the reason, everything else is local.
#include "vesk/bridge/machines.h"

#include "common/base/output.h"

namespace tandrel::bridge {

// Answers every bridge question without a bridge: the text returned here is the one reason that
// place_recipient, send_to_machine and run_home_bridge pass on. No function here touches the home,
// so a missing or broken one changes nothing.
std::optional<std::string> bridge_left_out() {
  return "this Windows build has no bridge to other machines (the NATS client's source is in no registry these "
         "machines reach, and Debian has no OpenSSL for mingw for its TLS); messages between sessions of this "
         "machine work as before";
}

RecipientPlace place_recipient(const std::optional<Home>&, std::string_view recipient) {
  // An '@' anywhere is enough, even with nothing before or after it, and even when this machine is
  // the one named.
  if (recipient.find('@') != std::string_view::npos) {
    return RecipientPlace{RecipientPlace::Kind::refused, {}, {}, *bridge_left_out()};
  }
  return RecipientPlace{RecipientPlace::Kind::local, std::string(recipient), {}, {}};
}

RemoteReceipt send_to_machine(const Home&, const Address&, const MachineMessage&, std::chrono::milliseconds, bool) {
  RemoteReceipt receipt;
  receipt.not_sent = bridge_left_out();
  return receipt;
}

std::vector<Presence> other_machines(const Home&) { return {}; }

std::optional<BridgeView> this_bridge(const Home&) { return std::nullopt; }

// Succeeds, so a start hook goes on.
platform::Result<void> start_home_bridge_if_set_up(const Home&) { return {}; }

int run_home_bridge(const Home&, const BridgeSettings&) {
  write_err("vesk: " + *bridge_left_out() + "\n");
  return 1;
}

}  // namespace tandrel::bridge
