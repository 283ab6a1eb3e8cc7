/*
 * Wraps errno codes as Error values in the generic category, whose codes compare directly with
 * std::errc.
 */
#include <cerrno>

#include "platform/error.h"

namespace tandrel::platform {

Error os_error(int native_code, std::string context) {
  return Error{std::error_code(native_code, std::generic_category()), std::move(context)};
}

Error last_os_error(std::string context) { return os_error(errno, std::move(context)); }

}  // namespace tandrel::platform
