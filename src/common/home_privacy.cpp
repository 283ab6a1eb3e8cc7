/*
 * Turns the platform's verdict on a directory into a FatalError that names the path, the reason
 * and a remedy.
 */
#include "common/home_privacy.h"

#include <fmt/format.h>

#include "common/fatal.h"
#include "common/layout.h"
#include "common/utf8.h"
#include "platform/private_directory.h"

namespace tandrel {

void require_private_dir(const std::filesystem::path& dir) {
  // The outer result fails when the examination itself did; the inner one is empty when there is
  // nothing to object to.
  const auto found = platform::find_not_private(dir);
  if (!found) {
    throw_fatal(kNotPrivateMessage,
                fmt::format("{} cannot be examined: {}", path_text(dir), found.error().description()));
  }
  if (!*found) return;
  const platform::NotPrivate& fault = **found;
  // The repair command is offered for this kind alone; other kinds need a different directory.
  const std::string remedy =
      fault.kind == platform::NotPrivate::Kind::writable_by_others
          ? fmt::format("fix it with: {}", fault.repair_command)
          : std::string("remove it, or set TANDREL_HOME to a directory of your own");
  throw_fatal(kNotPrivateMessage, fmt::format("{} is {}; {}", path_text(dir), fault.reason, remedy));
}

void require_private_home(const std::filesystem::path& home) {
  require_private_dir(home);
  require_private_dir(veskery_dir_in(home));
  require_private_dir(pulses_dir_in(home));
}

}  // namespace tandrel
