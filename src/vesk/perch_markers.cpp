#include "vesk/perch_markers.h"

#include "common/file_meta.h"
#include "common/home.h"
#include "common/perch_path.h"

namespace tandrel {

bool idle_ready_exists(const std::filesystem::path& perch) { return metadata_readable(perch / ".idle-ready"); }

void set_idle_ready(const std::filesystem::path& perch) { touch_file_quietly(perch / ".idle-ready"); }

void clear_idle_ready(const std::filesystem::path& perch) { remove_file_quietly(perch / ".idle-ready"); }

void clear_idle_ready_of(const std::string& id) { clear_idle_ready(perch_path(id)); }

bool stop_requested(const std::string& id) { return metadata_readable(listener_dir(id) / ".stop"); }

void remove_stop_request(const std::string& id) { remove_file_quietly(listener_dir(id) / ".stop"); }

void clean_perch(const std::filesystem::path& perch) {
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages"}) remove_file_quietly(perch / name);
  remove_msg_files(perch / "inbox");
}

}  // namespace tandrel
