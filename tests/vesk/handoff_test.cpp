#include "vesk/listener/handoff.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

TEST(HandoffArguments, CarryAtMostOneModeFlagTheSessionTheModeAndTheClient) {
  struct Case {
    bool live, psyche;
    std::optional<std::uint32_t> client;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {false, false, std::nullopt, {"poll", "alpha", "listen", "--session-id=s-1", "--mode=msg"}},
      {true, false, std::nullopt, {"poll", "alpha", "listen", "--live", "--session-id=s-1", "--mode=msg"}},
      {false, true, std::nullopt, {"poll", "alpha", "listen", "--psyche", "--session-id=s-1", "--mode=msg"}},
      {true, true, 77, {"poll", "alpha", "listen", "--psyche", "--session-id=s-1", "--mode=msg", "--client-pid=77"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handoff_child_arguments(HandoffRequest{"alpha", "ready", c.live, c.psyche, "s-1", "msg", c.client, std::nullopt}),
              c.expected);
  }
  // Values that look like options stay values.
  EXPECT_EQ(handoff_child_arguments(HandoffRequest{"alpha", "ready", false, false, "-x", "", std::nullopt, std::nullopt}),
            (std::vector<std::string>{"poll", "alpha", "listen", "--session-id=-x", "--mode="}));
  // The colour choice goes along; NO_COLOR alone would not undo --color=always.
  EXPECT_EQ(handoff_child_arguments(HandoffRequest{"alpha", "ready", false, false, "s", "m", std::nullopt, "always"}),
            (std::vector<std::string>{"poll", "alpha", "listen", "--session-id=s", "--mode=m", "--color=always"}));
}

}  // namespace
}  // namespace tandrel
