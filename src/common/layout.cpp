/*
 * Builds paths by joining fixed names to a directory that the caller passes in. Results chain: the
 * home gives veskery, veskery gives a perch, and a perch gives the files inside it. Functions
 * ending in _in or _of take the containing directory, while those ending in _for take a finished
 * file path and extend its name. A returned path says nothing about whether an entry exists there.
 */
#include "common/layout.h"
#include "platform/path_text.h"

namespace tandrel {
namespace {

// Appending to the native text keeps the old extension: info.json becomes info.json.tmp, where
// replace_extension would give info.tmp. The suffix is converted character by character to the
// native type, so it has to be ASCII.
std::filesystem::path with_suffix(const std::filesystem::path& target, std::string_view suffix) {
  std::filesystem::path::string_type name = target.native();
  name.append(suffix.begin(), suffix.end());
  return std::filesystem::path(std::move(name));
}

}  // namespace

std::filesystem::path pulses_dir_in(const std::filesystem::path& home) { return home / kPulsesDirName; }

std::filesystem::path veskery_dir_in(const std::filesystem::path& home) { return home / kVeskeryDirName; }

std::filesystem::path registry_file_in(const std::filesystem::path& veskery) { return veskery / kRegistryFileName; }

std::filesystem::path session_claims_file_in(const std::filesystem::path& home) {
  return home / kSessionClaimsFileName;
}

std::filesystem::path top_perch_in(const std::filesystem::path& veskery, const std::string& id) { return veskery / platform::path_from_utf8(id); }

// The parent is taken to be a top-level perch: parent "a" and id "b" give veskery/a/nested/b, the
// same as "b" inside nested_dir_of the perch of "a".
std::filesystem::path nested_perch_in(const std::filesystem::path& veskery, const std::string& parent_id,
                                      const std::string& id) {
  return veskery / platform::path_from_utf8(parent_id) / kNestedDirName / platform::path_from_utf8(id);
}

std::filesystem::path pulse_file_in(const std::filesystem::path& pulses, const std::string& id) {
  // The suffix is added before the conversion to a path, so a dot in the id survives: "a.b"
  // becomes a.b.json.
  std::string name = id;
  name += kPulseFileSuffix;
  return pulses / platform::path_from_utf8(name);
}

std::filesystem::path info_file_of(const std::filesystem::path& perch) { return perch / kInfoFileName; }

std::filesystem::path ready_file_of(const std::filesystem::path& perch) { return perch / kReadyFileName; }

std::filesystem::path status_file_of(const std::filesystem::path& perch) { return perch / kStatusFileName; }

std::filesystem::path poison_file_of(const std::filesystem::path& perch) { return perch / kPoisonFileName; }

std::filesystem::path inbox_dir_of(const std::filesystem::path& perch) { return perch / kInboxDirName; }

std::filesystem::path nested_dir_of(const std::filesystem::path& perch) { return perch / kNestedDirName; }

std::filesystem::path idle_ready_marker_of(const std::filesystem::path& perch) { return perch / kIdleReadyMarker; }

std::filesystem::path stop_request_of(const std::filesystem::path& perch) { return perch / kStopRequestName; }

std::filesystem::path turn_state_of(const std::filesystem::path& perch) { return perch / kTurnStateName; }

std::filesystem::path spool_file_of(const std::filesystem::path& dir) { return dir / kSpoolFileName; }

std::filesystem::path has_messages_flag_of(const std::filesystem::path& dir) { return dir / kHasMessagesFlag; }

std::filesystem::path temp_file_for(const std::filesystem::path& target) { return with_suffix(target, kTempSuffix); }

// The lock has a file of its own because a rename over the target would leave a lock on the target
// with the old file.
std::filesystem::path lock_file_for(const std::filesystem::path& target) { return with_suffix(target, kLockSuffix); }

}  // namespace tandrel
