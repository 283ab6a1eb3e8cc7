// Ends the listener's wait as soon as another process queues something in
// its spool (a sender whose message the endpoint did not take, the bridge
// keeping a message from another machine): the spool's flag (spool.h) is
// watched on a thread of its own, whose wait holds no time-out worth the
// name, and each change of it wakes the loop. Without it, what is queued
// while the session is idle waits for the end of the loop's wait.
//
// The flag's removal (the listener takes it down as it looks) rings nothing,
// and rings come at most once per kDoorbellPause: a flag that the listener
// itself raises again after a failed look (an unreadable spool) cannot keep
// the loop awake.
//
// Thread safety: made, and destroyed, on the loop's thread; the loop's
// waker must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/loop_waker.h"

namespace tandrel {

inline constexpr std::chrono::milliseconds kDoorbellPause{50};

class SpoolDoorbell {
 public:
  // nullptr when the watch cannot be set up (the loop then sees the flag at
  // the end of its wait, as before).
  static std::unique_ptr<SpoolDoorbell> start(const std::filesystem::path& flag, platform::LoopWaker& loop);

  SpoolDoorbell(const SpoolDoorbell&) = delete;
  SpoolDoorbell& operator=(const SpoolDoorbell&) = delete;
  // Stops the watching thread and waits for it.
  ~SpoolDoorbell();

 private:
  explicit SpoolDoorbell(platform::LoopWaker own) : own_(std::move(own)) {}

  platform::LoopWaker own_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tandrel
