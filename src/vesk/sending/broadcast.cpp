/*
 * Sends one message to every other listener whose recorded process is alive. The registry rows are
 * filtered into a sorted list of ids without duplicates, and each id then gets its own send and
 * its own receipt, whatever the outcome of the sends before it.
 */
#include "vesk/sending/broadcast.h"

#include <algorithm>

#include "common/layout/home.h"
#include "common/layout/listener_id.h"
#include "common/records/process_checks.h"
#include "common/store/registry.h"
#include "platform/file_name_rules.h"

namespace tandrel {

std::vector<std::string> live_listeners(const Home& home, const std::string& except) {
  std::vector<std::string> ids;
  const auto rows = list_agents_unchanged(home.veskery());
  if (!rows) return ids;
  for (const AgentRow& row : *rows) {
    if (row.id == except || listener_id_refusal(row.id, platform::native_file_name_rules())) continue;
    // The range check protects the cast below: 4294967301 would shrink to 5 and test an unrelated
    // process.
    if (row.pid <= 0 || row.pid > 0xFFFF'FFFFLL) continue;
    if (!recorded_process_alive(static_cast<std::uint32_t>(row.pid), std::nullopt)) continue;
    ids.push_back(row.id);
  }
  std::sort(ids.begin(), ids.end());
  // unique drops only neighbouring equals, hence the sort before it.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<BroadcastReceipt> send_to_all(const std::string& sender, const std::string& body) {
  std::vector<BroadcastReceipt> receipts;
  const std::optional<Home> home = existing_home();
  if (!home) return receipts;
  for (std::string& recipient : live_listeners(*home, sender)) {
    SendOutcome sent = send_message(SendRequest{recipient, sender, body, {}, std::nullopt, std::nullopt, UnknownRecipient::refuse});
    // The id is moved out only now, after the request has used it.
    receipts.push_back(BroadcastReceipt{std::move(recipient), std::move(sent)});
  }
  return receipts;
}

}  // namespace tandrel
