// The perch's ready file as an input: somebody deleting it ends the
// listener.
#include "common/base/file_meta.h"
#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

class ReadyFileInput final : public ListenerInput {
 public:
  explicit ReadyFileInput(ListenerParts& parts) : parts_(parts), watches_(*parts.waker) {
    // Only its removal counts: the file itself says nothing.
    watches_.add(parts.waker->watch_file(parts.perch.ready, platform::FileChanges::entry));
  }

  std::optional<Stop> before_wait(Iteration& iteration) override {
    if (watches_.look(iteration) && !metadata_readable(parts_.perch.ready)) return Stop{EndCause::ready_gone};
    return std::nullopt;
  }

  void plan(WaitPlan& plan) override { watches_.plan(plan); }

 private:
  ListenerParts& parts_;
  InputWatches watches_;
};

}  // namespace

std::unique_ptr<ListenerInput> make_ready_file_input(ListenerParts& parts) {
  return std::make_unique<ReadyFileInput>(parts);
}

}  // namespace tandrel
