// Test support: a private temporary directory and scoped environment changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/layout/layout.h"

namespace tandrel::testing {

// A fresh directory under the system's temporary directory, removed with
// everything below it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) a variable and restores the old state on
// destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A TempDir with TANDREL_HOME pointing into it: every path of the tool
// resolves below home().
class TestHome {
 public:
  TestHome();
  std::filesystem::path home() const { return dir_.path() / "home"; }
  // The paths of that home, named without the environment.
  Home layout() const { return Home{home()}; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv tandrel_home_;
};

// The home the environment names now (a TestHome's), with its veskery and
// pulses directories made: for helpers that have no TestHome at hand.
Home env_home();

// Reads a whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Writes a whole file, creating parent directories; fails the test on error.
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace tandrel::testing
