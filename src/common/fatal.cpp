/*
 * Reports failures by throwing FatalError, its text being the message, a colon and a space, then
 * the cause, with error codes first turned into words.
 */
#include "common/fatal.h"

#include <fmt/format.h>

namespace tandrel {

std::string os_error_text(const std::error_code& error) {
  return error.message();
}

void throw_fatal(std::string_view message, const std::error_code& cause) {
  throw FatalError(fmt::format("{}: {}", message, os_error_text(cause)));
}

void throw_fatal(std::string_view message, std::string_view cause) {
  throw FatalError(fmt::format("{}: {}", message, cause));
}

}  // namespace tandrel
