/*
 * Gives tests a directory, environment and files of their own, and undoes the first two in
 * destructors. TestHome joins them by pointing TANDREL_HOME into its TempDir, and env_home later
 * finds that home through the variable.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <atomic>
#include <fstream>
#include <sstream>

#include "common/layout/home.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace tandrel::testing {

// The process id separates test processes running side by side, the counter separates directories
// within one process, and the clock value sets apart a later process that gets the same id.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("vesk-test-" + std::to_string(platform::current_pid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code error;
  // Owner rights are added back first, so a test that took them from the directory does not block
  // its removal. The error_code overloads keep filesystem errors from throwing out of the
  // destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
  std::filesystem::remove_all(path_, error);
}

// The old value is read before the change, and from name_, because the parameter has already been
// moved from.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(platform::get_env(name_)) {
  if (value) {
    platform::set_env(name_, *value);
  } else {
    platform::unset_env(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    platform::set_env(name_, *previous_);
  } else {
    platform::unset_env(name_);
  }
}

// dir_ is declared before tandrel_home_, so the directory exists when the variable is set, and the
// variable is restored before the directory goes.
TestHome::TestHome() : tandrel_home_("TANDREL_HOME", platform::path_to_utf8(dir_.path() / "home")) {}

Home env_home() {
  Home home = home_with_veskery();
  ensure_pulses_dir(home);
  return home;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // ASSERT_TRUE leaves only this function; the calling test carries on with the failure recorded.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

}  // namespace tandrel::testing
