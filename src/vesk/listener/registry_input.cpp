// The registry as an input: one set aside as unusable (by another
// listener's start) takes this listener's row away with it, and the row is
// written again into the fresh one. Looked at an interval after the
// registry's file last came, went or was replaced, not at once: whoever
// replaces it moves several files, and the row is written into what stands
// once they are done.
#include <utility>

#include "common/base/clock.h"
#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

class RegistryInput final : public ListenerInput {
 public:
  explicit RegistryInput(ListenerParts& parts) : parts_(parts), watches_(*parts.waker) {
    watches_.add(parts.waker->watch_file(parts.home.registry(), platform::FileChanges::entry));
  }

  std::optional<Stop> before_wait(Iteration& iteration) override {
    const auto now = clock().monotonic_now();
    // The first look's news is start-up's own registration.
    const bool news = watches_.look(iteration) && !std::exchange(first_, false);
    // An interval after the last change: a replacement in several steps is
    // looked at once it is done.
    if (news) changed_at_ = now;
    if (changed_at_ && now >= *changed_at_ + parts_.interval) {
      changed_at_.reset();
      (void)parts_.endpoint.keep_registered();
    }
    return std::nullopt;
  }

  void plan(WaitPlan& plan) override {
    watches_.plan(plan);
    if (changed_at_) plan.due_at(*changed_at_ + parts_.interval);
  }

 private:
  ListenerParts& parts_;
  InputWatches watches_;
  std::optional<std::chrono::steady_clock::time_point> changed_at_;
  bool first_ = true;
};

}  // namespace

std::unique_ptr<ListenerInput> make_registry_input(ListenerParts& parts) {
  return std::make_unique<RegistryInput>(parts);
}

}  // namespace tandrel
