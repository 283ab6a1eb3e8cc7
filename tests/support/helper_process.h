// Helpers that run in a child process of the test binary. A test starts this
// same binary with "--helper NAME ARGS..."; main then runs the registered
// helper instead of the tests and exits with its status. Used where a second
// process matters: file locks and writers in several processes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tandrel::testing {

using HelperFunction = int (*)(const std::vector<std::string>& args);

// Registers a helper at static initialisation:
//   const HelperRegistration add_alarms("add_alarms", &add_alarms_main);
struct HelperRegistration {
  HelperRegistration(const char* name, HelperFunction function);
};

// For main: the helper's exit status when argv asks for one, else nullopt.
std::optional<int> run_helper_if_requested(int argc, char** argv);

// A running helper child; the destructor kills and reaps one not waited for.
class HelperProcess {
 public:
  // Starts the helper with the current environment. Call before starting
  // threads that change the environment.
  HelperProcess(const std::string& name, const std::vector<std::string>& args);
  ~HelperProcess() = default;  // the child kills and reaps itself when not waited for
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool started() const { return child_.has_value(); }
  // Whether the child has ended, without waiting.
  bool finished();
  // The exit status; 128 + signal number when killed; -1 when never started.
  int wait();

 private:
  std::optional<platform::ChildProcess> child_;
};

}  // namespace tandrel::testing
