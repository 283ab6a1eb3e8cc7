// Resolving the home (layout.h names its paths) and the work on disk that
// makes a home and a perch usable: the home and its fixed directories are
// created private to the user, a perch is prepared for a starting listener,
// and the perch's markers are set and cleared.
//
// The home is resolved once by whoever starts the work (a command, a
// listener at its start) and handed down as a Home. Every resolution reads
// the environment and tests the directories again. Failures to create a
// directory, and a directory that is not private (home_privacy.h), are
// FatalError.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/layout/layout.h"
#include "platform/error.h"

namespace tandrel {

// The current environment's values.
HomeEnvironment read_home_environment();

// The home, created (private to the user) when no entry exists there. An
// existing entry of any kind, a plain file included, is returned unchanged.
std::filesystem::path home_dir();
// The same without raising: the error's context is the whole text of the
// fault that home_dir raises.
platform::Result<std::filesystem::path> resolve_home();

// The home chosen from the environment, when an entry exists there, resolved
// without creating anything: for the commands that only look. nullopt when it
// does not exist or no home can be chosen. A home, veskery or pulses
// directory that is not private raises FatalError before anything in it is
// read.
std::optional<Home> existing_home();

// The home with its veskery directory, created when missing (FatalError
// "Failed to create veskery directory: ...").
Home home_with_veskery();
// The home's pulses directory, created when missing (FatalError "Failed to
// create pulse directory: ...").
void ensure_pulses_dir(const Home& home);

// Makes a perch ready for a starting listener: creates inbox (and the perch),
// deletes ready, deletes the inbox's "msg" files, creates ready empty.
void prepare_perch(const Perch& perch);

// Deletes every entry of the inbox whose extension is exactly "msg". Failures
// to list, read or delete are ignored and the walk goes on.
void remove_msg_files(const std::filesystem::path& inbox);

// The listener's marker and request files. Every failure is ignored: a marker
// that cannot be written or removed is simply not there, or still there.
//   .idle-ready  own perch   present: the session is idle and is shown messages
//   .stop        the id's top-level directory: a request to stop (stop_request.h), removed when seen
bool idle_ready_exists(const Perch& perch);
void set_idle_ready(const Perch& perch);
void clear_idle_ready(const Perch& perch);
void remove_stop_request(const Perch& perch);

// Deletes ready, poison, .idle-ready, .has-messages and the inbox's "msg"
// files, in that order.
void clean_perch(const Perch& perch);

}  // namespace tandrel
