#include "vesk/listener/handoff_environment.h"

#include <algorithm>
#include <string_view>

namespace tandrel {
namespace {

constexpr std::string_view kChildVariable = "VESK_HANDOFF_CHILD";
constexpr std::string_view kGuardVariable = "TANDREL_TRAMPOLINE_GUARD";

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

}  // namespace

platform::EnvironmentList handoff_child_environment(const platform::EnvironmentList& own) {
  platform::EnvironmentList child;
  child.reserve(own.size() + 2);
  for (const auto& pair : own) {
    if (equals_ignoring_ascii_case(pair.first, kChildVariable) || equals_ignoring_ascii_case(pair.first, kGuardVariable)) {
      continue;
    }
    child.push_back(pair);
  }
  child.emplace_back(kChildVariable, "1");
  child.emplace_back(kGuardVariable, "1");
  return child;
}

}  // namespace tandrel
