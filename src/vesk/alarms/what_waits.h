// What waits for a listener id that no listener has shown yet: messages in
// its spool and alarms in its pulse file. Only looks: nothing is created,
// migrated, purged or marked, and what cannot be read counts as nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/layout/layout.h"

namespace tandrel {

struct WhatWaits {
  std::size_t messages = 0;  // undelivered spool rows live at now
  std::size_t alarms = 0;    // alarms of the pulse file not yet fired
  bool anything() const { return messages > 0 || alarms > 0; }
};

WhatWaits what_waits_for(const Home& home, const std::string& id, std::int64_t now);

}  // namespace tandrel
