/*
 * Counts what a listener id has waiting by two separate looks, each leaving its count at 0 when
 * nothing can be read.
 */
#include "vesk/alarms/what_waits.h"

#include "common/base/file_meta.h"
#include "common/store/stored_listing.h"
#include "vesk/alarms/alarm_claims.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {

WhatWaits what_waits_for(const Home& home, const std::string& id, std::int64_t now) {
  WhatWaits waits;
  const Perch perch = home.perch(id);
  if (metadata_readable(perch.spool)) {
    if (const auto rows = list_undelivered_unchanged(perch.dir, now)) waits.messages = rows->size();
  }
  const std::filesystem::path pulse_file = home.pulse_file(id);
  if (metadata_readable(pulse_file)) {
    // An alarm still listed may have its pulse in the spool already, hence perch.dir.
    waits.alarms = unfired_alarms_unchanged(load_pulse_file(pulse_file).alarms, perch.dir).size();
  }
  return waits;
}

}  // namespace tandrel
