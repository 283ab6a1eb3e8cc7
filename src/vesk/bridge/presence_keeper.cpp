/*
 * Each step puts this machine's listeners on the link when they changed or the last put is old,
 * copies the other machines' entries to a local file when due, and returns the earlier of the next
 * two due times.
 */
#include "vesk/bridge/presence_keeper.h"

#include <algorithm>

#include "vesk/bridge/bridge_files.h"
#include "vesk/bridge/local_listeners.h"
#include "vesk/bridge/subjects.h"
#include "vesk/output/version.h"

namespace tandrel::bridge {

std::chrono::steady_clock::time_point PresenceKeeper::step(std::chrono::steady_clock::time_point now) {
  // Cleared before the put, so a request arriving during it is kept for the next step.
  if (put_again_.exchange(false)) last_put_.reset();
  if (now >= looked_at_ + kLocalLookInterval || !last_put_) {
    looked_at_ = now;
    std::vector<PresentListener> listeners = local_listeners(home_);
    if (!last_put_ || listeners != *last_put_ || now >= put_at_ + kPresenceInterval) {
      const Presence presence{host_, std::string(kVeskVersion), since_ms_, now_ms(), listeners};
      if (link_.put_presence(presence_key(host_), presence_json(presence))) {
        // Set only on success; after a failure the old value stays, and a change still differs at
        // the next look.
        last_put_ = std::move(listeners);
        put_at_ = now;
      }
    }
  }
  if (now >= read_at_ + kPresenceReadInterval) {
    read_at_ = now;
    if (auto values = link_.read_presence()) {
      std::vector<Presence> machines;
      for (const auto& [key, value] : *values) {
        auto machine = parse_presence(value);
        if (machine && machine->host != host_) machines.push_back(std::move(*machine));
      }
      write_presence_mirror(home_.bridge(), machines, now_ms());
    }
  }
  return std::min(looked_at_ + kLocalLookInterval, read_at_ + kPresenceReadInterval);
}

void PresenceKeeper::leave() { (void)link_.delete_presence(presence_key(host_)); }

}  // namespace tandrel::bridge
