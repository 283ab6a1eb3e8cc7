/*
 * Looks a variable up through the platform layer and drops a value whose bytes fail the UTF-8
 * check.
 */
#include "common/base/env_text.h"

#include "common/base/utf8.h"
#include "platform/env.h"

namespace tandrel {

std::optional<std::string> env_text(const std::string& name) {
  std::optional<std::string> value = platform::get_env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace tandrel
