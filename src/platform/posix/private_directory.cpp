/*
 * Judges with one stat call whether a directory belongs to the effective user and is closed to
 * writing by others, and words the first problem found, ownership before mode, with a chmod
 * command for the latter.
 */
#include "platform/private_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tandrel::platform {
namespace {

// The path as one shell word, so the repair command can be pasted as it is.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789/._-+,:@%=") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped one and
  // reopens: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Needs at least one of the two write bits set: with neither it answers "others".
std::string writers(mode_t mode) {
  const bool group = (mode & S_IWGRP) != 0;
  const bool others = (mode & S_IWOTH) != 0;
  if (group && others) return "group and others";
  return group ? "group" : "others";
}

std::string octal_mode(mode_t mode) {
  char text[8];
  // The mask drops the file type bits, so 040775 prints as 0775.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

Result<std::optional<NotPrivate>> find_not_private(const std::filesystem::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    // A missing path gives the same empty result as a private directory.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(last_os_error("stat " + dir.string()));
  }
  // Read once: the listener never changes its user, and the loop checks
  // its home on every iteration.
  static const uid_t me = ::geteuid();
  if (info.st_uid != me) {
    return NotPrivate{NotPrivate::Kind::other_owner,
                      "owned by uid " + std::to_string(info.st_uid) + ", not you (uid " + std::to_string(me) + ")", {}};
  }
  // Only write bits count: 0755 passes, 0775 does not.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return NotPrivate{NotPrivate::Kind::writable_by_others,
                      "writable by " + writers(info.st_mode) + " (mode " + octal_mode(info.st_mode) + ")",
                      "chmod 700 " + shell_word(dir.string())};
  }
  return std::nullopt;
}

}  // namespace tandrel::platform
