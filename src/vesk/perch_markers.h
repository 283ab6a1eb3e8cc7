// The listener's marker and request files. Every failure is ignored: a marker
// that cannot be written or removed is simply not there, or still there.
//   .idle-ready  own perch   present: the session is idle and is shown messages
//   .stop        listener_dir(id)  a request to stop, removed when seen
#pragma once

#include <filesystem>
#include <string>

namespace tandrel {

bool idle_ready_exists(const std::filesystem::path& perch);
void set_idle_ready(const std::filesystem::path& perch);
void clear_idle_ready(const std::filesystem::path& perch);
// clear_idle_ready of the id's own perch.
void clear_idle_ready_of(const std::string& id);

// The id's stop request file. Resolving the home checks its privacy and
// costs a dozen metadata reads, so a listener builds this once and then asks
// about the path alone.
std::filesystem::path stop_request_file(const std::string& id);
bool stop_requested(const std::filesystem::path& stop_request);
void remove_stop_request(const std::filesystem::path& stop_request);

// Deletes ready, poison, .idle-ready, .has-messages and the inbox's "msg"
// files, in that order.
void clean_perch(const std::filesystem::path& perch);

}  // namespace tandrel
