// The test binary's entry point: runs a helper when asked to (see
// helper_process.h), the tests otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/process_start.h"
#include "support/helper_process.h"

int main(int argc, char** argv) {
  tandrel::platform::exit_nonzero_on_crash();
  // Helpers write exact bytes, and read their arguments as the system gave
  // them (on Windows as UTF-16, without the C runtime's own parsing).
  tandrel::platform::use_binary_standard_streams();
  if (const auto status = tandrel::testing::run_helper_if_requested(tandrel::platform::utf8_arguments(argc, argv))) {
    return *status;
  }
  // Directories that fixtures make with the standard library take the umask;
  // under a umask that lets the group write (002), a test home would be
  // refused as not private. The usual umask makes every run alike.
  ::umask(022);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
