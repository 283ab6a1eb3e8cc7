/*
 * Holds the whole allowance in one time point that each write moves on.
 */
#include "vesk/output/output_pace.h"

#include <algorithm>

namespace tandrel {

OutputPace::OutputPace(unsigned burst, std::chrono::milliseconds period)
    : period_(period), burst_span_(period * (std::max(burst, 1U) - 1)) {}

OutputPace OutputPace::for_assistant_client() { return OutputPace(4, std::chrono::seconds(3)); }

// With burst 4 and period 3 s, four writes at 0 s move the turn to 12 s; the fifth waits until 3
// s.
bool OutputPace::allows(time_point now) const { return !next_turn_ || now >= *next_turn_ - burst_span_; }

std::optional<OutputPace::time_point> OutputPace::next_allowed() const {
  if (!next_turn_) return std::nullopt;
  return *next_turn_ - burst_span_;
}

void OutputPace::spend(time_point now) { next_turn_ = std::max(next_turn_.value_or(now), now) + period_; }

}  // namespace tandrel
