/*
 * Builds the environment and arguments of a vesk child and starts it in the private directory. The
 * run_ methods go through their start_ counterparts and share finish, which waits and gathers
 * status and output.
 */
#include "support/vesk_home.h"

#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "platform/process.h"
#include "support/quick_vesk.h"


namespace tandrel::testing {

VeskHome::Env VeskHome::env(const Env& more) const {
  Env values{
      {"TANDREL_HOME", platform::path_to_utf8(home())},
      {"HOME", platform::path_to_utf8(dir_.path())},
      {"USERPROFILE", platform::path_to_utf8(dir_.path())},
  };
  // Appended without replacing: when more names TANDREL_HOME too, the list holds both entries, the
  // default first.
  values.insert(values.end(), more.begin(), more.end());
  return values;
}

std::unique_ptr<ChildProcess> VeskHome::start_vesk(const std::vector<std::string>& arguments, const Env& more) const {
  return std::make_unique<ChildProcess>(vesk_executable(), arguments, env(more), dir_.path());
}

std::unique_ptr<ChildProcess> VeskHome::start_quick_vesk(const std::vector<std::string>& arguments,
                                                         const Env& more) const {
  const auto test_binary = platform::current_executable_path();
  // An ASSERT cannot stand in a function that returns a value, so the failure is recorded and the
  // start goes on with an empty path.
  EXPECT_TRUE(test_binary.has_value());
  std::vector<std::string> words{"--helper", kQuickVeskHelper};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return std::make_unique<ChildProcess>(test_binary.value_or(std::filesystem::path()), words, env(more), dir_.path());
}

namespace {

VeskHome::Finished finish(ChildProcess& child, std::chrono::milliseconds limit) {
  const auto status = child.wait(limit);
  EXPECT_TRUE(status.has_value()) << child.err();
  return {status.value_or(-1), child.out(), child.err()};
}

}  // namespace

VeskHome::Finished VeskHome::run_vesk(const std::vector<std::string>& arguments, const Env& more,
                                      std::chrono::milliseconds limit) const {
  // The temporary that owns the child lives until the full expression ends, so the reference stays
  // valid throughout finish.
  return finish(*start_vesk(arguments, more), limit);
}

VeskHome::Finished VeskHome::run_quick_vesk(const std::vector<std::string>& arguments, const Env& more,
                                            std::chrono::milliseconds limit) const {
  return finish(*start_quick_vesk(arguments, more), limit);
}

}  // namespace tandrel::testing
