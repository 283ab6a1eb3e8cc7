// The install lookup as the poll loop makes it on every iteration: the same
// answer as installed_vesk_exe_if_other(), but the manifest is read and
// parsed again only when its metadata changed since the last call, so an idle
// call costs metadata reads only. A write or replacement of the manifest
// changes its stamp, so an update is seen at the next call. File times are
// coarse (a few milliseconds), so two writes of the same size within one
// tick could share a stamp: a manifest modified less than a second before it
// was read is read once more, at the first call after it is a second old
// (read_again_within says when). Not at every call until then: each read
// holds the file open, and Windows refuses to replace a file by a rename
// while it is open. A client writes its new manifest beside the old one and
// renames it over at once; the write alone is a change in the folder, and a
// read that it set off would meet the rename. Likewise the running
// executable's path is asked again only when the installed file's stamp
// differs from the one it had when it was last found to be the running file.
//
// Thread safety: one object belongs to one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"

namespace tandrel {

class CachedInstallLookup {
 public:
  // The installed executable, present only when it is not the running one.
  std::optional<std::filesystem::path> installed_vesk_exe_if_other();

  // What the last call looked at: the manifest's path, and the installed
  // executable it named (none when it named none, or was not read).
  const std::optional<std::filesystem::path>& manifest() const { return manifest_; }
  const std::optional<std::filesystem::path>& installed() const { return installed_; }

  // How long until the manifest last read has settled and is to be read once
  // more (zero: at the next call); none when no read is owed.
  std::optional<std::chrono::steady_clock::duration> read_again_within() const;

 private:
  // The profile directory the environment named at the last call, and the
  // manifest's path in it.
  std::optional<std::string> profile_;
  std::optional<std::filesystem::path> manifest_;
  // The executable the manifest named when it had this stamp (none: read it).
  std::optional<platform::FileStamp> stamp_;
  std::optional<std::filesystem::path> installed_;
  // When the manifest, read too soon after it changed, is to be read again.
  std::optional<std::chrono::steady_clock::time_point> read_again_at_;
  // The installed executable's stamp when it was last found to be the
  // running file: while it keeps that stamp it still is.
  std::optional<platform::FileStamp> running_stamp_;
};

}  // namespace tandrel
