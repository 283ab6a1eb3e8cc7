// Test support: running vesk as a child process in a private home.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tandrel::testing {

// A fresh directory that holds a home (TANDREL_HOME), stands for the user's
// folder (HOME and USERPROFILE, where the plugin manifest is looked up) and
// is the working directory of every vesk started here, so nothing reaches
// the real user's files. A base of test fixtures.
class VeskHome {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // What a vesk run to its end left.
  struct Finished {
    int status;  // -1 when it did not end in time
    std::string out;
    std::string err;
  };

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path perch(const std::string& id) const { return home() / "veskery" / id; }

  // The variables that keep vesk inside the directory, then more.
  Env env(const Env& more = {}) const;

  // Starts the built vesk with arguments and env(more).
  std::unique_ptr<ChildProcess> start_vesk(const std::vector<std::string>& arguments, const Env& more = {}) const;

  // Runs the built vesk to its end; a run that does not end within limit
  // fails the test.
  Finished run_vesk(const std::vector<std::string>& arguments, const Env& more = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // As start_vesk and run_vesk, but vesk waits for other processes only as
  // long as kQuickWaits says (support/quick_vesk.h).
  std::unique_ptr<ChildProcess> start_quick_vesk(const std::vector<std::string>& arguments, const Env& more = {}) const;
  Finished run_quick_vesk(const std::vector<std::string>& arguments, const Env& more = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 protected:
  TempDir dir_;
};

}  // namespace tandrel::testing
