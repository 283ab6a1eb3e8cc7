// `vesk send` to a listener of another machine: the message goes to this
// home's outbox, and the command says what its bridge and the target's have
// told of it, with the status that goes with it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "vesk/bridge/address.h"

namespace tandrel {

// How long `vesk send` waits for the word of the other machine's bridge when
// not told to wait (--wait waits for the showing, as long as it says).
inline constexpr std::chrono::seconds kMachineReceiptWait{5};

int send_to_other_machine(const bridge::Address& to, const std::string& sender, const std::string& body,
                          std::optional<std::chrono::milliseconds> wait);

}  // namespace tandrel
