// Adding a timed alarm to a listener's pulse file. The listener notices the
// change by the file's modification time and fires the alarm once now_secs()
// (common/clock.h, the one clock reading for alarm decisions) reaches its
// epoch.
//
// Thread safety: create_alarm may run at once in any number of threads and
// processes, and beside the listener's own rewrites; the pulse file's lock
// keeps every alarm.
#pragma once

#include <cstdint>
#include <string>

#include "common/clock.h"

namespace tandrel {

// Appends {"epoch", "message", "purpose" (the message again)} to the pulse
// file of vesk_id, keeping every existing element as parsed (whatever its
// type or members, in order). A missing, unreadable or malformed file counts
// as an empty list and is overwritten. Reports nothing: a failed write leaves
// the file as it was. Throws FatalError only when the pulse directory cannot
// be created ("Failed to create pulse directory: ...").
void create_alarm(const std::string& vesk_id, std::int64_t epoch, const std::string& message);

}  // namespace tandrel
