/*
 * Turns the environment's choice of home into directories on disk and looks after the files that
 * come and go in a perch. home_dir and home_with_veskery go through resolve_home, which picks the
 * path, creates it when absent and then checks that it is private; existing_home makes the same
 * choice and check but creates nothing. prepare_perch sets a perch up and clean_perch takes its
 * passing files away again. Nothing is cached between calls.
 */
#include "common/layout/home.h"

#include <fmt/format.h>

#include "common/base/fatal.h"
#include "common/base/file_meta.h"
#include "common/layout/home_privacy.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace tandrel {
namespace {

// Creates a directory of the tool's own (private to the user) when no entry
// exists at the path. The error's context is the whole fault text.
platform::Result<void> make_private_dir(const std::filesystem::path& path, std::string_view failure_message) {
  // An entry already there ends the work without a look at its kind or owner, so both callers run
  // a privacy check next.
  if (metadata_readable(path)) return {};
  if (const auto created = platform::create_directories(path, true); !created) {
    return std::unexpected(
        platform::Error{created.error().code, fmt::format("{}: {}", failure_message, created.error().description())});
  }
  return {};
}

void ensure_private_dir(const std::filesystem::path& path, std::string_view failure_message) {
  // The context already holds the whole fault text, so it is thrown as it stands.
  if (auto made = make_private_dir(path, failure_message); !made) throw FatalError(made.error().context);
  require_private_dir(path);
}

}  // namespace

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

std::optional<Home> existing_home() {
  auto choice = choose_home(read_home_environment());
  if (!choice || !metadata_readable(choice->path)) return std::nullopt;
  // Has to come before the path is moved into the Home, and before a caller can read anything
  // through it.
  require_private_home(choice->path);
  return Home{std::move(choice->path)};
}

Home home_with_veskery() {
  Home home{home_dir()};
  // home_dir has already refused a veskery that exists and is not private; this call covers one
  // that is missing or appeared in between.
  ensure_private_dir(home.veskery(), "Failed to create veskery directory");
  return home;
}

void ensure_pulses_dir(const Home& home) { ensure_private_dir(home.pulses(), "Failed to create pulse directory"); }

void remove_msg_files(const std::filesystem::path& inbox) {
  std::error_code error;
  // Given an error_code, a missing or unreadable inbox raises nothing: the iterator equals the end
  // and the loop body does not run.
  std::filesystem::directory_iterator entries(inbox, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (has_msg_extension(platform::path_to_utf8(entries->path().filename()))) remove_file_quietly(entries->path());
  }
}

void prepare_perch(const Perch& perch) {
  if (const auto created = platform::create_directories(perch.inbox, true); !created) {
    throw_fatal("Failed to create perch/inbox", created.error());
  }
  // ready is removed before the old messages and written again after them. Written earlier, it
  // could draw in a new message that the sweep would then delete.
  remove_file_quietly(perch.ready);
  remove_msg_files(perch.inbox);

  if (const auto written = platform::write_file(perch.ready, ""); !written) {
    throw_fatal("Failed to create ready file", written.error());
  }
}

bool idle_ready_exists(const Perch& perch) { return metadata_readable(perch.idle_marker); }

void set_idle_ready(const Perch& perch) { touch_file_quietly(perch.idle_marker); }

void clear_idle_ready(const Perch& perch) { remove_file_quietly(perch.idle_marker); }

void remove_stop_request(const Perch& perch) { remove_file_quietly(perch.stop_request); }

void clean_perch(const Perch& perch) {
  // Perch has no field for poison, so its path is built from dir. info.json, the spool database
  // and the directories stay.
  for (const auto& file : {perch.ready, poison_file_of(perch.dir), perch.idle_marker, perch.has_messages}) {
    remove_file_quietly(file);
  }
  remove_msg_files(perch.inbox);
}

}  // namespace tandrel
