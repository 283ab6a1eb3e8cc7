// The pieces of the timing-regression cases: a private home shared by the
// cases of one process, listener ids, the probe that tells whether an alarm
// fired, and clean-up of a listener's files.
#pragma once

#include <filesystem>
#include <string>

namespace tandrel::regression {

// Builds the process's test home once (the first caller does the work, a
// concurrent caller waits for it, later calls do nothing) and points HOME,
// USERPROFILE, TANDREL_HOME and TANDREL_TRAMPOLINE_GUARD at it. A variable
// that cannot be set throws.
void prepare_test_home();

// "<label>-<pid>-<nanoseconds since the epoch>".
std::string listener_id_for(const std::string& label);

// Deletes the id's pulse file and its listener directory; failures ignored.
void clean_listener_files(const std::string& id);

// True as soon as the id's alarm is seen to have fired (its pulse file reads
// "[]", or its spool holds an undelivered timed pulse); false after 5 s.
bool wait_for_fire(const std::string& id);

// Deletes the .idle-ready marker of the id's own perch, so that the session
// counts as busy; failures ignored.
void clear_idle_ready_of(const std::string& id);

// Starts the id's listener on a detached background thread, with the
// arguments both cases use. Throws "failed to spawn thread" when the thread
// cannot be started.
void start_listener_thread(const std::string& id);

}  // namespace tandrel::regression
