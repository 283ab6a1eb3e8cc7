#include "common/records/cached_install_lookup.h"

#include <algorithm>
#include <chrono>

#include "common/records/plugin_lookup.h"
#include "platform/process.h"

namespace tandrel {
namespace {

// Longer than any file system's time stamp tick.
constexpr std::chrono::seconds kSettledAfter{1};

}  // namespace

std::optional<std::filesystem::path> CachedInstallLookup::installed_vesk_exe_if_other() {
  // The environment is read at every call; the path is built again only
  // when the profile it names changed.
  std::optional<std::string> profile = profile_dir_text();
  if (profile != profile_) {
    manifest_ = profile ? std::optional(manifest_path_in(*profile)) : std::nullopt;
    profile_ = std::move(profile);
    stamp_.reset();  // another file: read it
    read_again_at_.reset();
  }
  if (!manifest_) return std::nullopt;
  // Stamped before it is read: a write between the two leaves a stamp that
  // differs at the next call, which reads again. The client replaces the
  // manifest by a rename, which Windows refuses while the file is open, so
  // the call made at every iteration does not open it.
  const std::optional<platform::FileStamp> stamp = platform::file_stamp_unopened(*manifest_);
  if (!stamp) {
    stamp_.reset();
    read_again_at_.reset();
    return std::nullopt;
  }
  const bool settled = read_again_at_ && std::chrono::steady_clock::now() >= *read_again_at_;
  if (stamp != stamp_ || settled) {
    const std::optional<std::string> install_path = install_path_in_manifest(*manifest_);
    installed_ = install_path ? std::optional(installed_exe_path(*install_path)) : std::nullopt;
    running_stamp_.reset();
    stamp_ = stamp;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(stamp->modified_ns)));
    const auto age = std::chrono::system_clock::now() - modified;
    read_again_at_.reset();
    if (age < kSettledAfter) {
      read_again_at_ = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSettledAfter - age);
    }
  }
  if (!installed_) return std::nullopt;

  const std::optional<platform::FileStamp> installed_stamp = platform::file_stamp(*installed_);
  if (!installed_stamp) return std::nullopt;
  if (installed_stamp == running_stamp_) return std::nullopt;
  running_stamp_.reset();
  // A running file replaced under the same name reads as another path.
  const platform::Result<std::filesystem::path> running = platform::current_executable_path();
  if (!running) return std::nullopt;
  if (same_file_path(*installed_, *running)) {
    running_stamp_ = installed_stamp;
    return std::nullopt;
  }
  return installed_;
}

std::optional<std::chrono::steady_clock::duration> CachedInstallLookup::read_again_within() const {
  if (!read_again_at_) return std::nullopt;
  return std::max(*read_again_at_ - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
}

}  // namespace tandrel
