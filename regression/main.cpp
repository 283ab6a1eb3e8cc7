// Entry point of the timing-regression driver: hands the cases to GoogleTest
// and ends with its status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process_start.h"

int main(int argc, char** argv) {
  tandrel::platform::exit_nonzero_on_crash();
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // Listener threads are never joined and may still be running: end here,
  // without running static destructors underneath them.
  std::fflush(nullptr);
  std::_Exit(status);
}
