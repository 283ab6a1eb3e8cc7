// The one wait of a poll loop. A wait ends at the first of:
//   - the listening socket given to watch_socket becomes readable;
//   - an absolute wall-clock deadline is reached, or the wall clock is set
//     (forward or back, or a resume from suspend noticed as such), so that
//     the caller can work its deadline out again;
//   - the file given to watch_file is created, replaced, written, touched or
//     removed;
//   - another thread calls wake();
//   - the time-out runs out.
//
// The deadline follows the system's wall clock (std::chrono::system_clock),
// not a monotonic count, so an alarm due at second E ends the wait at E.000
// even when the clock was set while waiting.
//
// Thread safety: wake() may be called from any thread at any time while the
// waker lives. Everything else belongs to the one thread that waits.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace tandrel::platform {

class TcpListener;

// What ended a wait; more than one may be set.
struct WakeReasons {
  bool socket_readable = false;
  bool deadline_reached = false;
  bool clock_changed = false;  // the wall clock was set; deadlines need working out again
  bool file_changed = false;
  bool woken = false;          // wake() was called
  bool timed_out = false;
};

class LoopWaker {
 public:
  // Errors: the OS could not give the wait's objects (descriptors exhausted).
  static Result<LoopWaker> create();

  LoopWaker(LoopWaker&&) noexcept;
  LoopWaker& operator=(LoopWaker&&) noexcept;
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;
  ~LoopWaker();

  // Waits end when this socket has a connection pending. The listener must
  // outlive the waker or be unwatched by watching another.
  void watch_socket(const TcpListener& listener);

  // Waits end when the directory entry of this file changes. The directory
  // must exist. Errors: the watch could not be set (the system's limit of
  // watches, say); waits then simply do not end early for the file.
  Result<void> watch_file(const std::filesystem::path& file);

  // Ends the current wait, or the next one when none is running. Never fails.
  void wake() noexcept;

  // Blocks until one of the reasons above. A deadline already passed ends
  // the wait at once; no deadline means only the other reasons count. A
  // negative time-out counts as zero.
  WakeReasons wait(std::optional<std::chrono::system_clock::time_point> deadline, std::chrono::milliseconds timeout);

 private:
  struct State;
  explicit LoopWaker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tandrel::platform
