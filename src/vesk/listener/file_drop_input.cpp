// The session files dropped for the listener as an input (file_drop_watch.h):
// looked at when a watch tells that one came, changed or went.
#include <filesystem>
#include <memory>
#include <optional>

#include "vesk/listener/file_drop_watch.h"
#include "vesk/listener/forwarder.h"
#include "vesk/listener/listener_inputs.h"

namespace tandrel {
namespace {

class FileDropInput final : public ListenerInput {
 public:
  FileDropInput(ListenerParts& parts, std::filesystem::path start_dir)
      // The forward to the companion runs on its own thread: a slow
      // companion must not hold up the loop. Its destructor sends what is
      // still queued, so that an end never drops a forward.
      : forwarder_(std::make_unique<Forwarder>(parts.home, parts.options.vesk_id)),
        drops_(parts.options.vesk_id, std::move(start_dir), parts.start_time,
               [to = forwarder_.get()](std::string recipient, std::string sender, std::string record) {
                 to->forward(std::move(recipient), std::move(sender), std::move(record));
               }),
        watches_(*parts.waker) {
    for (const std::filesystem::path& file : drops_.watched()) watches_.add(parts.waker->watch_file(file));
  }

  std::optional<Stop> before_wait(Iteration& iteration) override {
    if (watches_.look(iteration) && drops_.check() == FileDropWatch::Outcome::signoff) return Stop{EndCause::signoff};
    return std::nullopt;
  }

  void plan(WaitPlan& plan) override { watches_.plan(plan); }

 private:
  std::unique_ptr<Forwarder> forwarder_;
  FileDropWatch drops_;
  InputWatches watches_;
};

}  // namespace

// None when the start directory cannot be read: there is no .claude folder
// to watch.
std::unique_ptr<ListenerInput> make_file_drop_input(ListenerParts& parts) {
  std::error_code error;
  std::filesystem::path start_dir = std::filesystem::current_path(error);
  if (error) return nullptr;
  return std::make_unique<FileDropInput>(parts, std::move(start_dir));
}

}  // namespace tandrel
