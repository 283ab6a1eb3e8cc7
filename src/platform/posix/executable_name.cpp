#include "platform/executable_name.h"

namespace tandrel::platform {

// POSIX executables carry no suffix.
std::string executable_file_name(std::string_view base_name) { return std::string(base_name); }

}  // namespace tandrel::platform
