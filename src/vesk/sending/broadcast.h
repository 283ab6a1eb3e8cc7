// One message to every live listener of the home but the sender's own
// (`vesk send --all`): each recipient gets a message of its own, with an id
// and a receipt of its own, sent one after another in the order of their ids.
//
// A listener is live while its registry row's process runs and is a vesk
// (process_checks.h); rows whose ids no listener could have are left out.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "common/layout/layout.h"
#include "vesk/sending/send_message.h"

namespace tandrel {

// The ids of the live listeners of home, but except, in byte order.
std::vector<std::string> live_listeners(const Home& home, const std::string& except);

struct BroadcastReceipt {
  std::string recipient;
  SendOutcome sent;
};

// Sends body from sender to each live listener (but the sender's own);
// empty when there is none.
std::vector<BroadcastReceipt> send_to_all(const std::string& sender, const std::string& body);

}  // namespace tandrel
