/*
 * Finds the tool's home from the environment and hands out directories under it. Control runs from
 * read_home_environment through choose_home to resolve_home, which creates the home and checks its
 * privacy; home_dir turns a failure there into FatalError, and veskery_dir and pulse_dir each add
 * one directory with a check of its own. The perch path functions start from veskery_dir, so
 * merely asking for a path can create directories or throw. prepare_perch works on the perch it is
 * given.
 */
#include "common/home.h"

#include <fmt/format.h>
#include "platform/path_text.h"

#include "common/fatal.h"
#include "common/file_meta.h"
#include "common/home_privacy.h"
#include "common/layout.h"
#include "common/utf8.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tandrel {
namespace {

// Stricter than the USERPROFILE test in choose_home, which lets an empty value through.
bool usable(const std::optional<std::string>& value) {
  return value && !value->empty() && is_valid_utf8(*value);
}

// Creates a directory of the tool's own (private to the user) when no entry
// exists at the path. The error's context is the whole fault text.
platform::Result<void> make_private_dir(const std::filesystem::path& path, std::string_view failure_message) {
  // An entry already there passes whatever its kind or permissions, so callers check privacy
  // afterwards.
  if (metadata_readable(path)) return {};
  if (const auto created = platform::create_directories(path, true); !created) {
    return std::unexpected(
        platform::Error{created.error().code, fmt::format("{}: {}", failure_message, created.error().description())});
  }
  return {};
}

void ensure_private_dir(const std::filesystem::path& path, std::string_view failure_message) {
  // The context already holds both message and cause, so it is thrown as it stands.
  if (auto made = make_private_dir(path, failure_message); !made) throw FatalError(made.error().context);
}

}  // namespace

std::expected<HomeChoice, std::string> choose_home(const HomeEnvironment& env) {
  if (usable(env.tandrel_home)) return HomeChoice{platform::path_from_utf8(*env.tandrel_home), true};
  if (usable(env.local_app_data)) return HomeChoice{platform::path_from_utf8(*env.local_app_data) / "tandrel", false};
  // An empty value gives the relative path AppData/Local/tandrel, and this return comes before
  // XDG_DATA_HOME and HOME are looked at.
  if (env.user_profile && is_valid_utf8(*env.user_profile)) {
    return HomeChoice{platform::path_from_utf8(*env.user_profile) / "AppData" / "Local" / "tandrel", false};
  }
  if (usable(env.xdg_data_home)) return HomeChoice{platform::path_from_utf8(*env.xdg_data_home) / "tandrel", false};
  if (usable(env.home)) return HomeChoice{platform::path_from_utf8(*env.home) / ".local" / "share" / "tandrel", false};
  // With user_profile set, this point is reached only if it is not valid UTF-8, since a valid one
  // has returned above; unusable values of the other variables do not change the text.
  return std::unexpected(env.user_profile ? "environment variable was not valid unicode"
                                          : "environment variable not found");
}

HomeEnvironment read_home_environment() {
  return HomeEnvironment{
      platform::get_env("TANDREL_HOME"), platform::get_env("LOCALAPPDATA"), platform::get_env("USERPROFILE"),
      platform::get_env("XDG_DATA_HOME"), platform::get_env("HOME"),
  };
}

platform::Result<std::filesystem::path> resolve_home() {
  const auto choice = choose_home(read_home_environment());
  if (!choice) {
    return std::unexpected(platform::make_error(
        platform::Errc::not_found, "LOCALAPPDATA or USERPROFILE must be set on Windows: " + choice.error()));
  }
  TRY(make_private_dir(choice->path, choice->from_tandrel_home ? "Failed to create TANDREL_HOME directory"
                                                               : "Failed to create tandrel home directory"));
  // Checked after creation too: a directory made by a racing creator is
  // accepted by the creation and has to pass here.
  TRY(check_private_home(choice->path));
  return choice->path;
}

std::filesystem::path home_dir() {
  auto home = resolve_home();
  if (!home) throw FatalError(home.error().context);
  return std::move(*home);
}

std::filesystem::path veskery_dir() {
  std::filesystem::path dir = veskery_dir_in(home_dir());
  ensure_private_dir(dir, "Failed to create veskery directory");
  require_private_dir(dir);
  return dir;
}

std::filesystem::path pulse_dir() {
  std::filesystem::path dir = pulses_dir_in(home_dir());
  ensure_private_dir(dir, "Failed to create pulse directory");
  require_private_dir(dir);
  return dir;
}

std::filesystem::path listener_dir(const std::string& id) { return top_perch_in(veskery_dir(), id); }

std::filesystem::path listener_info_path(const std::string& id) { return info_file_of(listener_dir(id)); }

std::filesystem::path nested_perch_dir(const std::string& parent_id, const std::string& id) {
  return nested_perch_in(veskery_dir(), parent_id, id);
}

bool has_msg_extension(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  // For "a.msg" the dot is at 1 and the rest is "msg", a match; "a.msg.tmp" yields "tmp", "a."
  // yields nothing, and ".msg" stops here.
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(file_name).substr(dot + 1) == kInboxMessageExtension;
}

void remove_msg_files(const std::filesystem::path& inbox) {
  std::error_code error;
  // Passing error keeps a listing failure from throwing: an inbox that cannot be opened leaves it
  // set and the loop never starts.
  std::filesystem::directory_iterator entries(inbox, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (has_msg_extension(platform::path_to_utf8(entries->path().filename()))) remove_file_quietly(entries->path());
  }
}

void prepare_perch(const std::filesystem::path& perch) {
  const std::filesystem::path inbox = inbox_dir_of(perch);
  if (const auto created = platform::create_directories(inbox, true); !created) {
    throw_fatal("Failed to create perch/inbox", created.error());
  }
  // Goes before the inbox is emptied, and the new ready file comes last, so that one left from an
  // earlier start does not stand while old messages are being deleted.
  remove_file_quietly(ready_file_of(perch));
  remove_msg_files(inbox);

  if (const auto written = platform::write_file(ready_file_of(perch), ""); !written) {
    throw_fatal("Failed to create ready file", written.error());
  }
}

}  // namespace tandrel
