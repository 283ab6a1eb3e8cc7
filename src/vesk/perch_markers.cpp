/*
 * Keeps each marker's state in the mere existence of a file: queries test for its metadata,
 * setting touches it and clearing removes it. Functions given a path use it as it is, while those
 * given an id work out the directory first.
 */
#include "vesk/perch_markers.h"

#include "common/file_meta.h"
#include "common/home.h"
#include "common/layout.h"
#include "common/perch_path.h"

namespace tandrel {

bool idle_ready_exists(const std::filesystem::path& perch) { return metadata_readable(idle_ready_marker_of(perch)); }

void set_idle_ready(const std::filesystem::path& perch) { touch_file_quietly(idle_ready_marker_of(perch)); }

void clear_idle_ready(const std::filesystem::path& perch) { remove_file_quietly(idle_ready_marker_of(perch)); }

void clear_idle_ready_of(const std::string& id) { clear_idle_ready(perch_path(id)); }

std::filesystem::path stop_request_file(const std::string& id) { return stop_request_of(listener_dir(id)); }

// A request whose metadata cannot be read counts as absent, so the listener keeps running.
bool stop_requested(const std::filesystem::path& stop_request) { return metadata_readable(stop_request); }

void remove_stop_request(const std::filesystem::path& stop_request) { remove_file_quietly(stop_request); }

void clean_perch(const std::filesystem::path& perch) {
  for (const auto& file :
       {ready_file_of(perch), poison_file_of(perch), idle_ready_marker_of(perch), has_messages_flag_of(perch)}) {
    // A failed removal is ignored, so the later files and the inbox are still tried.
    remove_file_quietly(file);
  }
  remove_msg_files(inbox_dir_of(perch));
}

}  // namespace tandrel
