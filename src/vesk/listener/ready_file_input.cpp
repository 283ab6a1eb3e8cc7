// The perch's ready file as an input: somebody deleting it ends the
// listener. A ready file deleted and made again at once is no end: a
// listener that takes the perch over (--takeover) prepares it so, and this
// one goes on beside it.
#include <chrono>

#include "common/base/file_meta.h"
#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

// How long a missing ready file is given to come back before it counts as
// deleted: far more than a preparation of the perch takes between its two
// steps, far less than anyone waits for the listener to end.
constexpr std::chrono::milliseconds kComingBack{5};

class ReadyFileInput final : public ListenerInput {
 public:
  explicit ReadyFileInput(ListenerParts& parts) : parts_(parts), watches_(*parts.waker) {
    // Only its coming and going count: the file itself says nothing.
    watches_.add(parts.waker->watch_file(parts.perch.ready, platform::FileChanges::entry));
  }

  // Real time, not the project clock's: it is the other process's two steps
  // that are waited out.
  std::optional<Stop> before_wait(Iteration& iteration) override {
    using std::chrono::steady_clock;
    const bool look = watches_.look(iteration) || missing_since_;
    if (!look) return std::nullopt;
    if (metadata_readable(parts_.perch.ready)) {
      missing_since_.reset();
      return std::nullopt;
    }
    const auto now = steady_clock::now();
    if (!missing_since_) missing_since_ = now;
    if (now - *missing_since_ >= kComingBack) return Stop{EndCause::ready_gone};
    return std::nullopt;
  }

  void plan(WaitPlan& plan) override {
    watches_.plan(plan);
    if (missing_since_) plan.due_within(*missing_since_ + kComingBack - std::chrono::steady_clock::now());
  }

 private:
  ListenerParts& parts_;
  InputWatches watches_;
  std::optional<std::chrono::steady_clock::time_point> missing_since_;
};

}  // namespace

std::unique_ptr<ListenerInput> make_ready_file_input(ListenerParts& parts) {
  return std::make_unique<ReadyFileInput>(parts);
}

}  // namespace tandrel
