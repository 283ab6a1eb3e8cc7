// Whether a file that holds a secret (a password, a credentials file, the
// settings that name them) may be used: as ssh asks of a key file, it must
// belong to the current user and be neither readable nor writable by anyone
// else. A secret that others can read is no longer the user's alone; one
// that others can change lets them point the user's bridge elsewhere.
//
// POSIX only: the Windows build has no bridge to other machines, which is
// the one user of these files.
//
// Thread safety: may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"

namespace tandrel::platform {

struct NotSecret {
  // Why, in words: "owned by uid 65534, not you (uid 1000)", "readable by
  // group and others (mode 0644)".
  std::string reason;
  // A command that makes the file private ("chmod 600 FILE"); empty for
  // another owner.
  std::string repair_command;
};

// nullopt when the file is the user's alone; the fault when it is not. An
// error when it cannot be examined (no such file among them). Symbolic
// links are followed: what counts is the file read.
Result<std::optional<NotSecret>> find_not_secret(const std::filesystem::path& file);

}  // namespace tandrel::platform
