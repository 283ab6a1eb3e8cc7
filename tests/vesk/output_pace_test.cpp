/*
 * Drives OutputPace with made-up steady-clock instants, so its limits are checked to the
 * millisecond without sleeping. Each write is first put to allows(), and spend() follows only when
 * it was allowed, so a refused offer uses nothing up.
 */
#include "vesk/output/output_pace.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

TEST(OutputPace, ABurstThenOneWritePerPeriod) {
  const auto t0 = std::chrono::steady_clock::time_point() + 1000s;
  OutputPace pace(3, 2s);
  // Offered writes at these offsets; each is made when allowed.
  struct Step {
    std::chrono::milliseconds at;
    bool allowed;
  };
  // The 16 s between 4000 and 20000 ms would earn eight writes at one per 2 s, yet the fourth
  // offer there is refused: unused time saves up no more than the burst of three.
  const Step steps[] = {
      {0ms, true},    {0ms, true},    {0ms, true},     // the burst
      {0ms, false},   {1999ms, false}, {2000ms, true},  // then one per period
      {2000ms, false}, {3999ms, false}, {4000ms, true},
      {20000ms, true}, {20000ms, true}, {20000ms, true}, {20000ms, false},  // a rest refills the burst
  };
  for (const Step& step : steps) {
    const bool allowed = pace.allows(t0 + step.at);
    EXPECT_EQ(allowed, step.allowed) << step.at.count();
    if (allowed) pace.spend(t0 + step.at);
  }
}

TEST(OutputPace, TheAssistantsClientIsGivenABurstOfFourAndOneWriteEveryThreeSeconds) {
  const auto t0 = std::chrono::steady_clock::time_point() + 1000s;
  OutputPace pace = OutputPace::for_assistant_client();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pace.allows(t0));
    pace.spend(t0);
  }
  EXPECT_FALSE(pace.allows(t0 + 2999ms));
  EXPECT_TRUE(pace.allows(t0 + 3s));
}

}  // namespace
}  // namespace tandrel
