/*
 * Asks the platform whether a directory is private and turns the answer into a complete fault text
 * with a remedy. The check functions return that text in an error; the require functions throw it
 * as FatalError, which drops the error code. Checking a home stops at the first directory that
 * fails.
 */
#include "common/layout/home_privacy.h"

#include <fmt/format.h>

#include "common/base/fatal.h"
#include "common/base/utf8.h"
#include "common/layout/layout.h"
#include "platform/private_directory.h"

namespace tandrel {

platform::Result<void> check_private_dir(const std::filesystem::path& dir) {
  const auto found = platform::find_not_private(dir);
  if (!found) {
    return std::unexpected(platform::Error{
        found.error().code,
        fmt::format("{}: {} cannot be examined: {}", kNotPrivateMessage, path_text(dir), found.error().description())});
  }
  // An empty answer covers a missing directory as well as a private one, so a home passes before
  // its veskery and pulses are created.
  if (!*found) return {};
  const platform::NotPrivate& fault = **found;
  const std::string remedy =
      fault.kind == platform::NotPrivate::Kind::writable_by_others
          ? fmt::format("fix it with: {}", fault.repair_command)
          : std::string("remove it, or set TANDREL_HOME to a directory of your own");
  return std::unexpected(platform::make_error(
      platform::Errc::refused, fmt::format("{}: {} is {}; {}", kNotPrivateMessage, path_text(dir), fault.reason, remedy)));
}

platform::Result<void> check_private_home(const std::filesystem::path& home) {
  TRY(check_private_dir(home));
  TRY(check_private_dir(veskery_dir_in(home)));
  return check_private_dir(pulses_dir_in(home));
}

void require_private_dir(const std::filesystem::path& dir) {
  if (auto checked = check_private_dir(dir); !checked) throw FatalError(checked.error().context);
}

void require_private_home(const std::filesystem::path& home) {
  if (auto checked = check_private_home(home); !checked) throw FatalError(checked.error().context);
}

}  // namespace tandrel
