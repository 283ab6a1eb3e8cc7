/*
 * Answers the commands' questions from the home's files: the state of a running bridge,
 * bridge.json, the presence mirror and the outbox. place_recipient first settles a bare id that is
 * known here, then finds this machine's name and lets resolve_recipient choose among the listeners
 * of the other machines. Only run_home_bridge has a connection made, in the calling process;
 * start_home_bridge_if_set_up starts the same program again with the argument "bridge".
 */
#include "vesk/bridge/machines.h"

#include <fmt/format.h>

#include "common/base/file_meta.h"
#include "common/base/output.h"
#include "common/base/utf8.h"
#include "common/layout/listener_id.h"
#include "platform/file_name_rules.h"
#include "platform/files.h"
#include "platform/process.h"
#include "vesk/bridge/bridge_files.h"
#include "vesk/bridge/bridge_run.h"
#include "vesk/bridge/local_listeners.h"
#include "vesk/bridge/nats/nats_link.h"
#include "vesk/bridge/outbox.h"
#include "vesk/bridge/settings_file.h"

namespace tandrel::bridge {
namespace {

RecipientPlace local(std::string id) { return RecipientPlace{RecipientPlace::Kind::local, std::move(id), {}, {}}; }
RecipientPlace refused(std::string reason) {
  return RecipientPlace{RecipientPlace::Kind::refused, {}, {}, std::move(reason)};
}

// An id that runs on two machines gives two entries, which is how resolve_recipient can find it
// ambiguous.
std::vector<Address> remote_listeners(const Home& home) {
  std::vector<Address> listeners;
  for (const Presence& machine : other_machines(home)) {
    for (const PresentListener& listener : machine.listeners) listeners.push_back(Address{listener.id, machine.host});
  }
  return listeners;
}

}  // namespace

std::optional<std::string> bridge_left_out() { return std::nullopt; }

RecipientPlace place_recipient(const std::optional<Home>& home, std::string_view recipient) {
  const auto address = split_address(recipient);
  // A bare id known here returns before the bridge's state or bridge.json is read, so a faulty
  // file there cannot stop a message within this machine.
  if (!address && (!home || known_here(*home, std::string(recipient)))) return local(std::string(recipient));
  // A bridge is set up when one runs for the home (it knows this machine's
  // name), or when bridge.json is there for one to start.
  std::optional<std::string> host;
  if (home) {
    // A running bridge's name wins over bridge.json, which may have changed since that bridge
    // started.
    if (const auto running = running_bridge(home->bridge())) {
      host = running->host;
    } else {
      auto settings = read_settings_file(*home);
      if (!settings) return refused(settings.error());
      if (*settings) {
        auto named = this_host(**settings);
        if (!named) return refused(named.error());
        host = std::move(*named);
      }
    }
  }
  if (!host) {
    if (!address) return local(std::string(recipient));
    return refused(fmt::format("{} names a machine, and no bridge to other machines is set up here ({} is missing)",
                               recipient, home ? path_text(home->bridge_settings()) : std::string("bridge.json")));
  }
  if (address) {
    if (address->id.empty() || address->host.empty()) {
      return refused(fmt::format("\"{}\" is not an address: an address is <id>@<machine>", recipient));
    }
    if (auto fault = host_name_fault(address->host)) return refused("the machine's name " + *fault);
  }
  // home holds a value here, since host is set only under it. An address that names its machine
  // needs no candidates, so the mirror is read for bare ids alone.
  const AddressResolution resolution =
      resolve_recipient(recipient, *host, false, address ? std::vector<Address>{} : remote_listeners(*home));
  switch (resolution.kind) {
    case AddressResolution::Kind::local:
      return local(resolution.id);
    case AddressResolution::Kind::remote:
      // The id names a listener of another machine but is held to this machine's file name rules.
      if (auto fault = listener_id_refusal(resolution.remote.id, platform::native_file_name_rules())) {
        return refused("\"" + resolution.remote.id + "\" cannot be a listener id: " + *fault);
      }
      return RecipientPlace{RecipientPlace::Kind::remote, {}, resolution.remote, {}};
    case AddressResolution::Kind::ambiguous:
      break;
  }
  std::string names;
  for (const Address& candidate : resolution.candidates) names += (names.empty() ? "" : ", ") + address_text(candidate);
  return refused(fmt::format("{} runs on more than one other machine ({}): name the machine", recipient, names));
}

std::vector<Presence> other_machines(const Home& home) {
  // Without a running bridge nobody refreshes the mirror, so it is not read at all.
  if (!running_bridge(home.bridge())) return {};
  return read_presence_mirror(home.bridge(), now_ms());
}

std::optional<BridgeView> this_bridge(const Home& home) {
  const auto state = running_bridge(home.bridge());
  if (!state) return std::nullopt;
  BridgeView view{state->host, state->connected, state->server, 0};
  // An outbox that cannot be opened or counted leaves 0, so 0 does not prove that nothing waits.
  if (auto outbox = Outbox::open(home.bridge().outbox)) view.waiting = outbox->count_waiting().value_or(0);
  return view;
}

platform::Result<void> start_home_bridge_if_set_up(const Home& home) {
  if (!metadata_readable(home.bridge_settings()) || running_bridge(home.bridge())) return {};
  const BridgeFiles files = home.bridge();
  TRY(platform::create_directories(files.dir, true));
  TRY(platform::create_private_file(files.log));
  TRY_VALUE(self, platform::current_executable_path());
  TRY(platform::start_apart(platform::SpawnRequest{self, {"bridge"}, {}, home.dir,
                                                   platform::StreamTarget::null_device(),
                                                   platform::StreamTarget::null_device(),
                                                   platform::StreamTarget::to_file(files.log)}));
  return {};
}

int run_home_bridge(const Home& home, const BridgeSettings& flags) {
  auto file = read_settings_file(home);
  if (!file) {
    write_err("vesk: bridge not started: " + file.error() + "\n");
    return 1;
  }
  // A missing bridge.json counts as empty settings, so flags alone can be enough; a file that
  // cannot be read has ended the run above.
  auto ready = prepare_to_connect(with_flags(file->value_or(BridgeSettings{}), flags));
  if (!ready) {
    write_err("vesk: bridge not started: " + ready.error() + "\n");
    return 1;
  }
  const BridgeEnd end = run_bridge(BridgeRun{home, std::move(*ready), &connect_nats});
  // Any link must be gone by now, as this frees the relays that links detach from when they end.
  close_nats_library();
  if (end.kind == BridgeEnd::Kind::stopped) return 0;
  write_err("vesk: bridge not started: " + end.reason + "\n");
  return 1;
}

}  // namespace tandrel::bridge
