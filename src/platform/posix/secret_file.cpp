/*
 * Judges from a single stat whether other users could get at a file: ownership is checked first,
 * then the group and other permission bits, and the first check that fails is put into words, with
 * a chmod command where the mode is the cause.
 */
#include "platform/secret_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace tandrel::platform {
namespace {

// The mask drops the file type bits, so 0100644 gives "0644"; four digits at most, which fit the
// buffer.
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "readable by group and others", "readable and writable by others", ...
std::string what_others_may(mode_t mode) {
  // Expects at least one of these four bits set. Rights are pooled over both classes: 0642 reads
  // "readable and writable by group and others".
  const bool read = (mode & (S_IRGRP | S_IROTH)) != 0;
  const bool write = (mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool group = (mode & (S_IRGRP | S_IWGRP)) != 0;
  const bool others = (mode & (S_IROTH | S_IWOTH)) != 0;
  const std::string rights = read && write ? "readable and writable" : read ? "readable" : "writable";
  const std::string who = group && others ? "group and others" : group ? "group" : "others";
  return rights + " by " + who;
}

// The path as one shell word, so the repair command can be pasted as it is.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789/._-+,:@%=") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds \' and reopens
  // it: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

Result<std::optional<NotSecret>> find_not_secret(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::unexpected(last_os_error("stat " + file.string()));
  const uid_t me = ::geteuid();
  if (info.st_uid != me) {
    return NotSecret{"owned by uid " + std::to_string(info.st_uid) + ", not you (uid " + std::to_string(me) + ")", {}};
  }
  // Execute bits do not count: 0711 passes, 0640 does not.
  constexpr mode_t kOthersRights = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
  if ((info.st_mode & kOthersRights) != 0) {
    return NotSecret{what_others_may(info.st_mode) + " (mode " + octal_mode(info.st_mode) + ")",
                     "chmod 600 " + shell_word(file.string())};
  }
  return std::nullopt;
}

}  // namespace tandrel::platform
