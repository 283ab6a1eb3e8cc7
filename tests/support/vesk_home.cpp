/*
 * Starts vesk with an environment and working directory inside the fixture's own directory.
 * run_vesk builds on start_vesk, which builds on env, so a change to the variables reaches both
 * ways of starting it.
 */
#include "support/vesk_home.h"

#include <gtest/gtest.h>

#include "platform/path_text.h"


namespace tandrel::testing {

VeskHome::Env VeskHome::env(const Env& more) const {
  Env values{
      {"TANDREL_HOME", platform::path_to_utf8(home())},
      {"HOME", platform::path_to_utf8(dir_.path())},
      {"USERPROFILE", platform::path_to_utf8(dir_.path())},
  };
  values.insert(values.end(), more.begin(), more.end());
  return values;
}

std::unique_ptr<ChildProcess> VeskHome::start_vesk(const std::vector<std::string>& arguments, const Env& more) const {
  return std::make_unique<ChildProcess>(vesk_executable(), arguments, env(more), dir_.path());
}

VeskHome::Finished VeskHome::run_vesk(const std::vector<std::string>& arguments, const Env& more,
                                      std::chrono::milliseconds limit) const {
  const auto child = start_vesk(arguments, more);
  const auto status = child->wait(limit);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. After a
  // timeout the caller still gets the output so far, with status -1.
  EXPECT_TRUE(status.has_value()) << child->err();
  return {status.value_or(-1), child->out(), child->err()};
}

}  // namespace tandrel::testing
