// Which alarms have fired, kept where their timed pulses are: the spool of
// the listener's own perch (table fired_alarms), one row per claim.
//
// A firing first claims its due alarms in the pulse file (each gets a claim
// no other alarm has), then commits their pulses and their claims in one
// transaction, and only then removes them from the file. Whatever stops that
// sequence, an alarm whose claim is recorded is never fired again, and one
// whose claim is not recorded was never queued: it fires at the next try.
//
// Thread safety: any thread; the database is shared through SQLite's locking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/store/sqlite_db.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {

// A claim that no other alarm has or will have: the process id, the wall
// clock in nanoseconds and a count within the process.
std::string new_alarm_claim();

// Records the claims as fired, on the connection of the transaction that
// queues their pulses (creating the table on first use).
platform::Result<void> record_fired_claims(sqlite::Database& db, const std::vector<std::string>& claims,
                                           std::int64_t now);

// Which of the claims are recorded in the spool of dir. A spool that does not
// exist, or holds no record yet, has none; nothing is created.
platform::Result<std::set<std::string>> recorded_claims(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& claims);

// As recorded_claims, for the commands that only look: nothing on disk
// changes (read_unchanged).
platform::Result<std::set<std::string>> recorded_claims_unchanged(const std::filesystem::path& dir,
                                                                  const std::vector<std::string>& claims);

// The alarms still to fire: those whose claim is recorded in dir's spool left
// out (their removal from the file failed, or was cut short). For the
// commands that only look; when the spool cannot be read, all are kept.
std::vector<Alarm> unfired_alarms_unchanged(std::vector<Alarm> alarms, const std::filesystem::path& dir);

}  // namespace tandrel
