#include "vesk/listener/handoff_environment.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

// Only whole names match, so VESK_HANDOFF_CHILDREN stays. Removing every spelling prevents an old
// value from standing beside the new one.
TEST(HandoffChildEnvironment, DropsProtocolVariablesInAnyCaseAndAppendsThemLast) {
  const platform::EnvironmentList own = {
      {"PATH", "/bin"},
      {"vesk_handoff_child", "old"},
      {"HOME", "/h"},
      {"Tandrel_Trampoline_Guard", "x"},
      {"VESK_HANDOFF_CHILD", ""},
      {"VESK_HANDOFF_CHILDREN", "kept"},
      {"VESK_UNDER_WRAPPER", "kept too"},
  };
  const platform::EnvironmentList expected = {
      {"PATH", "/bin"},
      {"HOME", "/h"},
      {"VESK_HANDOFF_CHILDREN", "kept"},
      {"VESK_UNDER_WRAPPER", "kept too"},
      {"VESK_HANDOFF_CHILD", "1"},
      {"TANDREL_TRAMPOLINE_GUARD", "1"},
  };
  EXPECT_EQ(handoff_child_environment(own), expected);
  EXPECT_EQ(handoff_child_environment({}),
            (platform::EnvironmentList{{"VESK_HANDOFF_CHILD", "1"}, {"TANDREL_TRAMPOLINE_GUARD", "1"}}));
}

}  // namespace
}  // namespace tandrel
