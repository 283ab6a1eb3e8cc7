// Every file and directory name of the home and the perches, and the paths
// made from them. Other code joins no name of its own:
//   HOME/pulses/ID.json             alarm file of a listener (.tmp, .lock beside it)
//   HOME/veskery/.registry          agent registry
//   HOME/sessions.json              listener ids held by assistant sessions (.lock beside it)
//   HOME/veskery/ID                 perch of a top-level listener
//   HOME/veskery/P/nested/ID        perch of a nested listener
//   PERCH/info.json, ready, status, poison, inbox/, .idle-ready, .stop,
//   PERCH/spool.db, .has-messages, .turn (.lock beside it)
// Pure: nothing here reads the environment or touches the disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tandrel {

// Fixed directories of the home.
inline constexpr const char* kPulsesDirName = "pulses";
inline constexpr const char* kVeskeryDirName = "veskery";
inline constexpr const char* kNestedDirName = "nested";

// Files of a perch.
inline constexpr const char* kInfoFileName = "info.json";
inline constexpr const char* kReadyFileName = "ready";
inline constexpr const char* kStatusFileName = "status";
inline constexpr const char* kPoisonFileName = "poison";
inline constexpr const char* kInboxDirName = "inbox";
inline constexpr const char* kIdleReadyMarker = ".idle-ready";
inline constexpr const char* kStopRequestName = ".stop";
inline constexpr const char* kSpoolFileName = "spool.db";
inline constexpr const char* kHasMessagesFlag = ".has-messages";
// The turns of the assistant session, as its hooks saw them.
inline constexpr const char* kTurnStateName = ".turn";
inline constexpr std::string_view kInboxMessageExtension = "msg";

// The agent registry, in the veskery directory.
inline constexpr const char* kRegistryFileName = ".registry";

// Which listener id each assistant session holds, in the home.
inline constexpr const char* kSessionClaimsFileName = "sessions.json";

// Suffixes of derived names: an alarm file is ID + ".json"; a file replaced
// by rename is written as NAME + ".tmp" first; a lock sits at NAME + ".lock".
inline constexpr std::string_view kPulseFileSuffix = ".json";
inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr std::string_view kLockSuffix = ".lock";

// Temporary names used when the target's own name cannot serve.
inline constexpr const char* kAtomicFallbackTempName = "epoch.tmp";
inline constexpr const char* kPulseFallbackTempName = "new_alarm.json.tmp";

std::filesystem::path pulses_dir_in(const std::filesystem::path& home);
std::filesystem::path veskery_dir_in(const std::filesystem::path& home);
std::filesystem::path registry_file_in(const std::filesystem::path& veskery);
std::filesystem::path session_claims_file_in(const std::filesystem::path& home);
std::filesystem::path top_perch_in(const std::filesystem::path& veskery, const std::string& id);
std::filesystem::path nested_perch_in(const std::filesystem::path& veskery, const std::string& parent_id,
                                      const std::string& id);
std::filesystem::path pulse_file_in(const std::filesystem::path& pulses, const std::string& id);

std::filesystem::path info_file_of(const std::filesystem::path& perch);
std::filesystem::path ready_file_of(const std::filesystem::path& perch);
std::filesystem::path status_file_of(const std::filesystem::path& perch);
std::filesystem::path poison_file_of(const std::filesystem::path& perch);
std::filesystem::path inbox_dir_of(const std::filesystem::path& perch);
// The directory of a perch that holds the perches nested in it.
std::filesystem::path nested_dir_of(const std::filesystem::path& perch);
std::filesystem::path idle_ready_marker_of(const std::filesystem::path& perch);
std::filesystem::path stop_request_of(const std::filesystem::path& perch);
std::filesystem::path turn_state_of(const std::filesystem::path& perch);
// The spool's files live in whichever directory its caller names.
std::filesystem::path spool_file_of(const std::filesystem::path& dir);
std::filesystem::path has_messages_flag_of(const std::filesystem::path& dir);

// NAME + suffix beside the file (the name is extended byte for byte).
std::filesystem::path temp_file_for(const std::filesystem::path& target);
std::filesystem::path lock_file_for(const std::filesystem::path& target);

}  // namespace tandrel
