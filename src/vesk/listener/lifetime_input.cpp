// The lifetime limit (max_wait_secs) as an input: due when it runs out,
// counted from the end of start-up.
#include <cstdint>

#include "common/base/clock.h"
#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

// A lifetime beyond this is no limit at all (and could not be added to the
// monotonic clock without overflow).
constexpr std::uint64_t kLongestLifetimeSecs = 100ULL * 366 * 24 * 60 * 60;

class LifetimeInput final : public ListenerInput {
 public:
  explicit LifetimeInput(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  std::optional<Stop> before_wait(Iteration&) override {
    if (clock().monotonic_now() >= deadline_) return Stop{EndCause::lifetime};
    return std::nullopt;
  }

  void plan(WaitPlan& plan) override { plan.due_at(deadline_); }

 private:
  const std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

// None without a limit.
std::unique_ptr<ListenerInput> make_lifetime_input(ListenerParts& parts) {
  const std::optional<std::uint64_t> secs = parts.options.max_wait_secs;
  if (!secs || *secs > kLongestLifetimeSecs) return nullptr;
  return std::make_unique<LifetimeInput>(parts.started + std::chrono::seconds(*secs));
}

}  // namespace tandrel
