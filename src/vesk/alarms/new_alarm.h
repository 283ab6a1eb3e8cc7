// Adding a timed alarm to a listener's pulse file. The listener notices the
// change (a watch on the pulses directory wakes it, the file's modification
// time tells it to reload) and fires the alarm once now_secs()
// (common/clock.h, the one clock reading for alarm decisions) reaches its
// epoch.
//
// Thread safety: any number of threads and processes may add alarms at once,
// beside the listener's own rewrites; the pulse file's lock keeps every alarm.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/base/clock.h"
#include "common/layout/layout.h"

namespace tandrel {

// What to do with an existing pulse file that cannot be read as one.
enum class UnreadablePulseFile {
  refuse,     // fail, and leave the file exactly as it is
  set_aside,  // rename it to "<name>.unreadable-<n>" beside it, then start a new list
};

struct StoredAlarm {
  std::filesystem::path pulse_file;               // where the alarm now is
  std::optional<std::filesystem::path> set_aside;  // where unreadable old content went
};

// Appends {"epoch", "message", "purpose" (the message again)} to the pulse
// file of vesk_id in the home, keeping every existing element as parsed (whatever its
// type or members, in order), under the file's lock (waiting up to
// wait_bounds().pulse_writer_lock). Success means the alarm is in the file.
// Errors name the file and what is wrong: an unreadable or malformed file (with refuse), a
// message that is not UTF-8, a lock that stayed taken, a failed write or
// rename (the file is then unchanged). Throws FatalError only when the pulse
// directory cannot be created ("Failed to create pulse directory: ...").
std::expected<StoredAlarm, std::string> add_alarm(const Home& home, const std::string& vesk_id, std::int64_t epoch,
                                                  const std::string& message, UnreadablePulseFile unreadable);

// What a stored alarm is told by: "alarm for <id> due at <local time>
// stored in <file>", with " (past: due now)" after the time when it was
// already past at now (it fires at once). The words of `vesk alarm` and of
// the MCP tool alike.
std::string stored_alarm_text(const std::string& vesk_id, std::int64_t epoch, std::int64_t now,
                              const StoredAlarm& stored);

// add_alarm with set_aside in the home the environment names (resolved for
// this one alarm): an unreadable file gives way to one that holds the new
// alarm, and its text is kept beside it.
std::expected<StoredAlarm, std::string> create_alarm(const std::string& vesk_id, std::int64_t epoch,
                                                     const std::string& message);

}  // namespace tandrel
