// Whether a directory can be trusted with the tool's files: it must belong to
// the current user and be writable by nobody else, as ssh asks of a key file.
// A directory that others can write lets them plant alarms and messages that
// the user's session then shows as genuine, or read what is queued there.
//
// POSIX: the owner is the effective uid and no write bit is set for group or
// others. Windows: the owner SID is the process token's user SID (or its
// default owner), the Administrators group or SYSTEM (a home that an
// elevated run created belongs to Administrators), and the DACL grants no
// write, delete or ownership right to any other SID than the user, SYSTEM
// and Administrators.
//
// Thread safety: may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"

namespace tandrel::platform {

struct NotPrivate {
  enum class Kind { other_owner, writable_by_others };
  Kind kind;
  // Why, in words: "owned by uid 65534, not you (uid 1000)", "writable by
  // group and others (mode 0777)".
  std::string reason;
  // A command that makes the directory private ("chmod 700 DIR"); empty for
  // another owner, where only the owner or an administrator can change it.
  std::string repair_command;
};

// nullopt when no entry exists at the path or it is private to the user;
// the fault when it is not. An error when the path cannot be examined.
// Symbolic links are followed: what counts is the directory used.
Result<std::optional<NotPrivate>> find_not_private(const std::filesystem::path& dir);

}  // namespace tandrel::platform
