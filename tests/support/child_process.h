// Test support: runs a program as a child process with its standard output
// and error sent to files, so a test can read what it printed so far, signal
// it and wait for its end with a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace tandrel::testing {

class ChildProcess {
 public:
  // Starts program with arguments (no shell). extra_env is added to (or
  // replaces in) this process's environment; cwd empty means ours.
  // err_to, when given, receives standard error instead of the file that
  // err() reads (a device that fails every write, say).
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::pair<std::string, std::string>>& extra_env = {},
               const std::filesystem::path& cwd = {}, const std::filesystem::path& err_to = {});
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return child_ ? static_cast<int>(child_->pid()) : -1; }
  std::string out() const;
  std::string err() const;
  void send_signal(int signal) const;

  // The exit status (128 + signal for a signal), or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit);

  // Waits until the stream holds the text; false on time-out or exit without it.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit);
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit);
  // The same for standard output with its message ids left out
  // (message_ids.h): for records compared whole.
  bool wait_for_shown(const std::string& text, std::chrono::milliseconds limit);
  // Standard output with its message ids left out.
  std::string shown() const;

 private:
  bool wait_for(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit,
                bool without_ids = false);

  std::filesystem::path out_file_;
  std::filesystem::path err_file_;
  std::optional<platform::ChildProcess> child_;
  std::optional<int> status_;
};

// The built vesk executable (its path comes from the build).
std::filesystem::path vesk_executable();

}  // namespace tandrel::testing
