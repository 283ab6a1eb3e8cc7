/*
 * Maps helper names to functions on the child side and starts this same binary on the parent side.
 * Registrations fill the table during static initialisation, main looks one up through the
 * arguments, and a HelperProcess sends those arguments.
 */
#include "support/helper_process.h"

#include <map>

namespace tandrel::testing {
namespace {

// The table is built on first use, so registrations in other source files may run in any order
// before main.
std::map<std::string, HelperFunction>& helpers() {
  static std::map<std::string, HelperFunction> registered;
  return registered;
}

}  // namespace

HelperRegistration::HelperRegistration(const char* name, HelperFunction function) { helpers()[name] = function; }

std::optional<int> run_helper_if_requested(const std::vector<std::string>& arguments) {
  if (arguments.size() < 3 || arguments[1] != "--helper") return std::nullopt;
  const auto found = helpers().find(arguments[2]);
  // An unknown name still yields a status, so the child exits with 99 instead of running the tests
  // itself.
  if (found == helpers().end()) return 99;
  return found->second(std::vector<std::string>(arguments.begin() + 3, arguments.end()));
}

HelperProcess::HelperProcess(const std::string& name, const std::vector<std::string>& args) {
  const auto executable = platform::current_executable_path();
  if (!executable) return;
  std::vector<std::string> words{"--helper", name};
  words.insert(words.end(), args.begin(), args.end());
  auto child = platform::spawn(platform::SpawnRequest{*executable, std::move(words), {}, {}, {}, {}, {}});
  if (child) child_.emplace(std::move(*child));
}

bool HelperProcess::finished() {
  if (!child_) return true;
  const auto done = child_->try_wait();
  // A failed try_wait counts as finished, so a polling loop ends; only a successful call without a
  // status means still running.
  return !done || done->has_value();
}

int HelperProcess::wait() {
  if (!child_) return -1;
  return child_->wait().value_or(-1);
}

}  // namespace tandrel::testing
