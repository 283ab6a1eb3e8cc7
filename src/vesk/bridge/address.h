// Addresses across machines: "web@devbox" is the listener web on the machine
// devbox. A recipient without a machine is the local listener of that id
// when one is known here, else the one remote listener of that id.
//
// Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::bridge {

struct Address {
  std::string id;
  std::string host;  // normal_host_name
  bool operator==(const Address&) const = default;
};

// "id@host": split at the last '@' (an id may hold one); nullopt when the
// text has no '@'. The host is lowercased; an empty id or host is left for
// the caller to refuse.
std::optional<Address> split_address(std::string_view recipient);

// "web@devbox".
inline std::string address_text(const Address& address) { return address.id + "@" + address.host; }

struct AddressResolution {
  enum class Kind {
    local,      // a listener of this machine: id
    remote,     // a listener of another machine: remote
    ambiguous,  // no machine given, nothing local, and several machines have the id: candidates
  };
  Kind kind = Kind::local;
  std::string id;
  Address remote;
  std::vector<Address> candidates;
  bool operator==(const AddressResolution&) const = default;
};

// Where a recipient goes. With a machine: that machine's listener, which is
// the local one when the machine is this one. Without: the local one when
// known_here says the id is known here, else the one remote listener of the
// id among remote_listeners, several of them ambiguous, none the local one
// (which queues it, as a message to an id that never ran here always did).
AddressResolution resolve_recipient(std::string_view recipient, std::string_view this_host, bool known_here,
                             const std::vector<Address>& remote_listeners);

}  // namespace tandrel::bridge
