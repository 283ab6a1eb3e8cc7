// The home directory of every file of the tool and its fixed layout:
//   HOME/pulses                 one alarm file per listener id
//   HOME/veskery                perches and the agent registry
//   HOME/veskery/ID             perch of a top-level listener
//   HOME/veskery/P/nested/ID    perch of a nested listener
// Nothing is cached: every call reads the environment and tests the
// directories again. Failures to create a directory are FatalError.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"

namespace tandrel {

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

// Chooses the home from the values alone, creating nothing. In order:
// TANDREL_HOME (set, UTF-8, non-empty) as it stands; LOCALAPPDATA/tandrel;
// USERPROFILE/AppData/Local/tandrel (an empty USERPROFILE included); on this
// platform then XDG_DATA_HOME/tandrel and HOME/.local/share/tandrel (both
// non-empty, UTF-8). The error is why USERPROFILE was unusable.
std::expected<HomeChoice, std::string> choose_home(const HomeEnvironment& environment);

// The current environment's values.
HomeEnvironment read_home_environment();

// The home, created (private to the user) when no entry exists there. An
// existing entry of any kind, a plain file included, is returned unchanged.
// Each of these raises FatalError (home_privacy.h) when the home, veskery or
// pulses exists and is not private to the user.
std::filesystem::path home_dir();
// The same without raising: the error's context is the whole text of the
// fault that home_dir raises.
platform::Result<std::filesystem::path> resolve_home();
std::filesystem::path veskery_dir();  // HOME/veskery, created when missing
std::filesystem::path pulse_dir();    // HOME/pulses, created when missing

// Paths under veskery; nothing below veskery is created.
std::filesystem::path listener_dir(const std::string& id);
std::filesystem::path listener_info_path(const std::string& id);
std::filesystem::path nested_perch_dir(const std::string& parent_id, const std::string& id);

// Makes a perch ready for a starting listener: creates inbox (and the perch),
// deletes ready, deletes the inbox's "msg" files, creates ready empty.
void prepare_perch(const std::filesystem::path& perch);

// Whether a file name's extension is exactly "msg" (text after the last dot;
// a name whose only dot is its first character has none).
bool has_msg_extension(const std::string& file_name);

// Deletes every entry of the inbox whose extension is exactly "msg". Failures
// to list, read or delete are ignored and the walk goes on.
void remove_msg_files(const std::filesystem::path& inbox);

}  // namespace tandrel
