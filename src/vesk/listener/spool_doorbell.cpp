/*
 * A second waker, private to the watching thread, waits on the flag file, and the thread passes
 * changes that leave the flag readable on to the loop's waker.
 */
#include "vesk/listener/spool_doorbell.h"

#include "common/base/file_meta.h"

namespace tandrel {

std::unique_ptr<SpoolDoorbell> SpoolDoorbell::start(const std::filesystem::path& flag, platform::LoopWaker& loop) {
  auto own = platform::LoopWaker::create();
  if (!own || !own->watch_file(flag)) return nullptr;
  std::unique_ptr<SpoolDoorbell> doorbell(new SpoolDoorbell(std::move(*own)));
  doorbell->thread_ = std::thread([bell = doorbell.get(), flag, &loop] {
    // One pause back, so the first ring is not delayed.
    auto rung = std::chrono::steady_clock::now() - kDoorbellPause;
    while (!bell->stop_.load()) {
      const platform::WakeReasons reasons = bell->own_.wait(std::nullopt, std::chrono::hours(1));
      if (bell->stop_.load()) return;
      // The flag taken down (by the listener itself, as it looks) is no news.
      if (!reasons.file_changed || !metadata_readable(flag)) continue;
      std::this_thread::sleep_until(rung + kDoorbellPause);
      loop.wake();
      rung = std::chrono::steady_clock::now();
    }
  });
  return doorbell;
}

SpoolDoorbell::~SpoolDoorbell() {
  // Set before the wake: a thread woken first could read false and wait again, holding up the
  // join.
  stop_.store(true);
  own_.wake();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tandrel
