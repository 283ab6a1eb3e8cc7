#include "platform/process_start.h"

#include <malloc.h>

namespace tandrel::platform {

void use_binary_standard_streams() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void exit_nonzero_on_crash() {}

void give_back_large_blocks() {
  // A fixed bound stops glibc raising it as blocks are freed: every block
  // from 1 MiB up is a mapping of its own, unmapped when freed.
  (void)::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

}  // namespace tandrel::platform
