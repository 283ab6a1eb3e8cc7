// Fatal faults: unexpected conditions that end the calling thread (in a
// listener, the poll loop's thread). They are exceptions, caught at the thread
// boundary; library code never ends the process for them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/error.h"

namespace tandrel {

class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FatalError with the text "<message>: <description of cause>"; the
// description is the system's wording of the code alone ("No such file or
// directory"), without the error's context.
[[noreturn]] void throw_fatal(std::string_view message, const platform::Error& cause);
[[noreturn]] void throw_fatal(std::string_view message, const std::error_code& cause);
[[noreturn]] void throw_fatal(std::string_view message, std::string_view cause);

}  // namespace tandrel
