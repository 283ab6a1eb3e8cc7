/*
 * Joins a message and its cause into the text of one FatalError; the overloads differ only in
 * where the cause's wording comes from.
 */
#include "common/base/fatal.h"

#include <fmt/format.h>

namespace tandrel {

void throw_fatal(std::string_view message, const platform::Error& cause) {
  throw FatalError(fmt::format("{}: {}", message, cause.description()));
}

void throw_fatal(std::string_view message, const std::error_code& cause) {
  throw FatalError(fmt::format("{}: {}", message, cause.message()));
}

void throw_fatal(std::string_view message, std::string_view cause) {
  throw FatalError(fmt::format("{}: {}", message, cause));
}

}  // namespace tandrel
