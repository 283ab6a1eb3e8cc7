/*
 * The rule for the value stands apart from the lookup; as only an exact "0" is off, "false"
 * switches tracing on.
 */
#include "common/base/trace.h"

#include "common/base/utf8.h"
#include "platform/env.h"

namespace tandrel {

bool trace_switch_on(const std::optional<std::string>& raw_value) {
  return raw_value && is_valid_utf8(*raw_value) && !raw_value->empty() && *raw_value != "0";
}

bool trace_enabled() { return trace_switch_on(platform::get_env("TANDREL_TRACE")); }

}  // namespace tandrel
