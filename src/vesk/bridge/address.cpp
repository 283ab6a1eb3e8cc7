/*
 * Turns a recipient's text into a local listener, a remote one or a choice among several.
 * resolve_recipient lets split_address look for a machine first and searches the remote listeners
 * only for a bare id unknown here.
 */
#include "vesk/bridge/address.h"

#include "vesk/bridge/settings.h"

namespace tandrel::bridge {

std::optional<Address> split_address(std::string_view recipient) {
  // For "a@b@DevBox" the id is "a@b" and the host "devbox".
  const auto at = recipient.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return Address{std::string(recipient.substr(0, at)), normal_host_name(recipient.substr(at + 1))};
}

AddressResolution resolve_recipient(std::string_view recipient, std::string_view this_host, bool known_here,
                             const std::vector<Address>& remote_listeners) {
  if (auto address = split_address(recipient)) {
    if (address->host == normal_host_name(this_host)) return AddressResolution{AddressResolution::Kind::local, address->id, {}, {}};
    return AddressResolution{AddressResolution::Kind::remote, {}, std::move(*address), {}};
  }
  // Made up front because two paths return it: a known id and one that no remote listener has.
  AddressResolution local{AddressResolution::Kind::local, std::string(recipient), {}, {}};
  if (known_here) return local;
  std::vector<Address> candidates;
  for (const Address& listener : remote_listeners) {
    if (listener.id == recipient && listener.host != this_host) candidates.push_back(listener);
  }
  if (candidates.empty()) return local;
  if (candidates.size() == 1) return AddressResolution{AddressResolution::Kind::remote, {}, candidates.front(), {}};
  return AddressResolution{AddressResolution::Kind::ambiguous, std::string(recipient), {}, std::move(candidates)};
}

}  // namespace tandrel::bridge
