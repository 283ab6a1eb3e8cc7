// Helpers that run in a child process of the test binary. A test starts this
// same binary with "--helper NAME ARGS..."; main then runs the registered
// helper instead of the tests and exits with its status. Used where a second
// process matters (file locks, writers in several processes) and wherever a
// test needs a child program: the helpers run alike on every OS, where a
// shell or a system tool would not.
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

// For main, given the command line's arguments as UTF-8 (argv[0] first): the
// helper's exit status when they ask for one, else nullopt.
std::optional<int> run_helper_if_requested(const std::vector<std::string>& arguments);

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
  std::uint32_t pid() const { return child_ ? child_->pid() : 0; }
  // Whether the child has ended, without waiting.
  bool finished();
  // The exit status; 128 + signal number when killed; -1 when never started.
  int wait();

 private:
  std::optional<platform::ChildProcess> child_;
};

}  // namespace tandrel::testing
