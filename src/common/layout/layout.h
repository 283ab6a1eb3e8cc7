// Every file and directory name of the home and the perches, and the paths
// made from them. Other code joins no name of its own:
//   HOME/pulses/ID.json             alarm file of a listener (.tmp, .lock beside it)
//   HOME/veskery/.registry          agent registry
//   HOME/sessions.json              listener ids held by assistant sessions (.lock beside it)
//   HOME/history.db                 the messages of the home, kept for a while
//   HOME/settings.json              the user's settings
//   HOME/veskery/ID                 perch of a top-level listener
//   HOME/veskery/P/nested/ID        perch of a nested listener
//   PERCH/info.json, ready, status, version, poison, inbox/, .idle-ready, .stop,
//   PERCH/spool.db, .has-messages, .turn (.lock beside it), .told
//   HOME/bridge.json                settings of the bridge to other machines
//   HOME/bridge/                    the bridge's own files (BridgeFiles)
// Worker ids (NAME-wDIGITS) and psyche ids (NAME-psyche) have their perch
// inside the perch of the listener they belong to, under "nested".
//
// A Home names every path of one home and a Perch every file of one perch,
// so that code handed them joins no name of its own. Which home the
// environment chooses is decided here too (choose_home), from given values.
// Pure: nothing here reads the environment or touches the disk; home.h
// resolves the home and creates what these name.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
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
// The version of the vesk that last started a listener on the perch.
inline constexpr const char* kVersionFileName = "version";
inline constexpr const char* kPoisonFileName = "poison";
inline constexpr const char* kInboxDirName = "inbox";
inline constexpr const char* kIdleReadyMarker = ".idle-ready";
inline constexpr const char* kStopRequestName = ".stop";
inline constexpr const char* kSpoolFileName = "spool.db";
inline constexpr const char* kHasMessagesFlag = ".has-messages";
// The turns of the assistant session, as its hooks saw them.
inline constexpr const char* kTurnStateName = ".turn";
// What the assistant session was last told of its listener and its peers.
inline constexpr const char* kToldStateName = ".told";
inline constexpr std::string_view kInboxMessageExtension = "msg";

// The agent registry, in the veskery directory.
inline constexpr const char* kRegistryFileName = ".registry";

// Which listener id each assistant session holds, in the home.
inline constexpr const char* kSessionClaimsFileName = "sessions.json";

// The message history of the home, in the home.
inline constexpr const char* kHistoryFileName = "history.db";
// The user's own settings for the home, written by hand.
inline constexpr const char* kSettingsFileName = "settings.json";

// The bridge to other machines: its settings in the home, its own files in
// a directory of the home.
inline constexpr const char* kBridgeSettingsFileName = "bridge.json";
inline constexpr const char* kBridgeDirName = "bridge";
inline constexpr const char* kOutboxFileName = "outbox.db";
inline constexpr const char* kHasOutgoingFlag = ".has-outgoing";
inline constexpr const char* kBridgeStateFileName = "state.json";
inline constexpr const char* kPresenceFileName = "presence.json";
inline constexpr const char* kBridgeLockFileName = "bridge.lock";
inline constexpr const char* kBridgeLogFileName = "bridge.log";

// Suffixes of derived names: an alarm file is ID + ".json"; a file replaced
// by rename is written as NAME + ".tmp" first; a lock sits at NAME + ".lock".
inline constexpr std::string_view kPulseFileSuffix = ".json";
inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr std::string_view kLockSuffix = ".lock";

// Temporary names used when the target's own name cannot serve.
inline constexpr const char* kAtomicFallbackTempName = "epoch.tmp";
inline constexpr const char* kPulseFallbackTempName = "new_alarm.json.tmp";

// Raw environment values that decide the home (nullopt: unset).
struct HomeEnvironment {
  std::optional<std::string> tandrel_home;
  std::optional<std::string> local_app_data;
  std::optional<std::string> user_profile;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
};

struct HomeChoice {
  std::filesystem::path path;
  bool from_tandrel_home = false;  // chooses which creation failure text applies
};

// Chooses the home from the values alone. In order: TANDREL_HOME (set, UTF-8,
// non-empty) as it stands; LOCALAPPDATA/tandrel;
// USERPROFILE/AppData/Local/tandrel (an empty USERPROFILE included); on this
// platform then XDG_DATA_HOME/tandrel and HOME/.local/share/tandrel (both
// non-empty, UTF-8). The error is why USERPROFILE was unusable.
std::expected<HomeChoice, std::string> choose_home(const HomeEnvironment& environment);

enum class IdSuffixKind { working, psyche, plain };

// Classifies an id by its ending (bytes, case-sensitive).
IdSuffixKind id_suffix_kind(std::string_view id);

// The parent that a worker or psyche id implies ("alpha" for "alpha-w3" and
// "alpha-psyche"); nullopt for a plain id.
std::optional<std::string> derived_parent(std::string_view id);

// The files of one listener's perch.
struct Perch {
  std::filesystem::path dir;
  std::filesystem::path ready;
  std::filesystem::path record;  // info.json
  std::filesystem::path status;
  std::filesystem::path version;
  std::filesystem::path inbox;
  std::filesystem::path idle_marker;  // .idle-ready
  // The listener of the id looks for its stop request in the top-level
  // directory of the id, nested or not.
  std::filesystem::path stop_request;
  std::filesystem::path spool;         // spool.db
  std::filesystem::path has_messages;  // the spool's flag
  std::filesystem::path turn_state;    // .turn, the assistant session's turns
  std::filesystem::path told;          // .told, what the session was last told
};

// The files of the bridge to other machines, in HOME/bridge.
struct BridgeFiles {
  std::filesystem::path dir;
  std::filesystem::path outbox;        // outbox.db: messages for other machines
  std::filesystem::path outbox_flag;   // .has-outgoing: raised after a message is added
  std::filesystem::path state;         // state.json: what the running bridge says of itself
  std::filesystem::path presence;      // presence.json: the other machines' listeners, as last seen
  std::filesystem::path lock;          // bridge.lock: held by the running bridge
  std::filesystem::path log;           // bridge.log: the console of a bridge the plugin started
};

// The paths of one home.
struct Home {
  std::filesystem::path dir;

  std::filesystem::path veskery() const;
  std::filesystem::path pulses() const;
  std::filesystem::path registry() const;
  std::filesystem::path session_claims() const;
  std::filesystem::path history() const;
  std::filesystem::path settings() const;

  // bridge.json
  std::filesystem::path bridge_settings() const;
  BridgeFiles bridge() const;
  // pulses/ID.json
  std::filesystem::path pulse_file(const std::string& id) const;
  // veskery/ID, the top-level directory of an id, nested or not: the perch
  // of a plain id.
  std::filesystem::path listener_dir(const std::string& id) const;
  // The perch of an id: for a worker or psyche id, nested in the perch of
  // the given parent, or else of the parent its id implies; for a plain id a
  // given parent is ignored.
  Perch perch(const std::string& id, const std::optional<std::string>& parent_id = std::nullopt) const;
};

// Path as text for records and events: invalid UTF-8 replaced by U+FFFD, "\"
// turned into "/", and a leading "//?/" removed.
std::string display_path(const std::filesystem::path& path);

// Whether a file name's extension is exactly "msg" (text after the last dot;
// a name whose only dot is its first character has none).
bool has_msg_extension(const std::string& file_name);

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
std::filesystem::path version_file_of(const std::filesystem::path& perch);
std::filesystem::path poison_file_of(const std::filesystem::path& perch);
std::filesystem::path inbox_dir_of(const std::filesystem::path& perch);
// The directory of a perch that holds the perches nested in it.
std::filesystem::path nested_dir_of(const std::filesystem::path& perch);
std::filesystem::path idle_ready_marker_of(const std::filesystem::path& perch);
std::filesystem::path stop_request_of(const std::filesystem::path& perch);
std::filesystem::path turn_state_of(const std::filesystem::path& perch);
std::filesystem::path told_state_of(const std::filesystem::path& perch);
// The spool's files live in whichever directory its caller names.
std::filesystem::path spool_file_of(const std::filesystem::path& dir);
std::filesystem::path has_messages_flag_of(const std::filesystem::path& dir);

// NAME + suffix beside the file (the name is extended byte for byte).
std::filesystem::path temp_file_for(const std::filesystem::path& target);
std::filesystem::path lock_file_for(const std::filesystem::path& target);
// The files SQLite keeps beside a database in write-ahead-log mode: its log
// (NAME-wal) and its shared memory (NAME-shm).
std::filesystem::path log_file_for(const std::filesystem::path& database);
std::filesystem::path shared_memory_file_for(const std::filesystem::path& database);

}  // namespace tandrel
