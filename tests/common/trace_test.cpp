/*
 * Checks which values of an environment variable turn tracing on, and that the variable is not
 * cached.
 */
#include "common/base/trace.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tandrel {
namespace {

TEST(TraceSwitch, OnForAnyUsableValueButZero) {
  // The value is compared as text, not parsed as a number, so "00" and " 0" both switch tracing
  // on.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},  {"0", false},   {"\xFF", false}, {"1", true},
      {"true", true},        {"00", true}, {" 0", true},   {"no", true},
  };
  for (const auto& [value, on] : cases) EXPECT_EQ(trace_switch_on(value), on) << value.value_or("(unset)");
}

TEST(TraceSwitch, ReadsTheEnvironmentOnEveryCall) {
  testing::ScopedEnv off("TANDREL_TRACE", std::nullopt);
  EXPECT_FALSE(trace_enabled());
  {
    // Leaving this block restores the unset state.
    testing::ScopedEnv on("TANDREL_TRACE", "1");
    EXPECT_TRUE(trace_enabled());
  }
  EXPECT_FALSE(trace_enabled());
}

}  // namespace
}  // namespace tandrel
