#include "vesk/handoff.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

TEST(HandoffArguments, CarryAtMostOneModeFlag) {
  struct Case {
    bool live, psyche;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {false, false, {"poll", "alpha", "listen"}},
      {true, false, {"poll", "alpha", "listen", "--live"}},
      {false, true, {"poll", "alpha", "listen", "--psyche"}},
      {true, true, {"poll", "alpha", "listen", "--psyche"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handoff_child_arguments(HandoffRequest{"alpha", "ready", c.live, c.psyche}), c.expected);
  }
}

}  // namespace
}  // namespace tandrel
