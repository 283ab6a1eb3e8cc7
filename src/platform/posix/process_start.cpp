/*
 * POSIX needs no set-up here: two calls do nothing, and arguments are copied byte for byte.
 */
#include "platform/process_start.h"

namespace tandrel::platform {

void use_binary_standard_streams() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void exit_nonzero_on_crash() {}

}  // namespace tandrel::platform
