// The handoff check as an input: the plugin's manifest and the installed
// executable it names are watched, and looked up again (cached_install_lookup.h)
// when either changes, or when the lookup owes a manifest read too soon
// after its change another read; another installed executable than the
// running one hands the listener over to it.
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/records/cached_install_lookup.h"
#include "common/records/plugin_lookup.h"
#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

// One watch that follows a path the lookup names: made when the path is
// first known, pointed at the next one when it changes.
class FollowedFile {
 public:
  void follow(const std::optional<std::filesystem::path>& path, platform::LoopWaker& waker, InputWatches& watches) {
    if (!path || path == followed_) return;
    if (id_) {
      (void)waker.retarget(*id_, *path);
    } else {
      id_ = watches.add(waker.watch_file(*path));
    }
    followed_ = path;
  }

 private:
  std::optional<platform::WatchId> id_;
  std::optional<std::filesystem::path> followed_;
};

class HandoffInput final : public ListenerInput {
 public:
  explicit HandoffInput(ListenerParts& parts) : parts_(parts), watches_(*parts.waker) {
    manifest_.follow(manifest_path(), *parts.waker, watches_);
  }

  std::optional<Stop> before_wait(Iteration& iteration) override {
    const bool owed = lookup_.read_again_within() == std::chrono::steady_clock::duration::zero();
    if (!watches_.look(iteration) && !owed) return std::nullopt;
    std::optional<std::filesystem::path> target = lookup_.installed_vesk_exe_if_other();
    manifest_.follow(lookup_.manifest(), *parts_.waker, watches_);
    installed_.follow(lookup_.installed(), *parts_.waker, watches_);
    if (target) return Stop{EndCause::handoff, std::move(*target)};
    return std::nullopt;
  }

  void plan(WaitPlan& plan) override {
    watches_.plan(plan);
    if (const auto left = lookup_.read_again_within()) plan.due_within(*left);
  }

 private:
  ListenerParts& parts_;
  InputWatches watches_;
  CachedInstallLookup lookup_;
  FollowedFile manifest_;
  FollowedFile installed_;
};

}  // namespace

std::unique_ptr<ListenerInput> make_handoff_input(ListenerParts& parts) {
  return std::make_unique<HandoffInput>(parts);
}

}  // namespace tandrel
