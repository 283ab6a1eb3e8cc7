// The trace switch: diagnostic lines about the poll loop and alarm firing are
// written to standard error only while TANDREL_TRACE says so.
#pragma once

#include <optional>
#include <string>

namespace tandrel {

// On when the raw value is set, valid UTF-8, not empty and not exactly "0".
bool trace_switch_on(const std::optional<std::string>& raw_value);

// Reads TANDREL_TRACE afresh on every call.
bool trace_enabled();

}  // namespace tandrel
