// Console lines of threads that must never wait on an output stream (the
// message intake, whose every accept would stall behind a console that
// nobody reads): they are kept here, and the poll loop writes them. At most
// kMaxKept wait at once; beyond that they are only counted, and one line
// tells how many were left out. The first line kept after a write is told
// (kept_first), so that the loop can plan when to write it.
//
// Thread safety: keep() may be called from any thread; write_kept() from one
// thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace tandrel {

class DeferredLines {
 public:
  static constexpr std::size_t kMaxKept = 100;

  // left_out writes the line for lines that were only counted; kept_first,
  // when given, is called (on the keeping thread, after the line is kept)
  // when a line comes while none waits.
  explicit DeferredLines(std::function<void(std::size_t)> left_out, std::function<void()> kept_first = nullptr)
      : left_out_(std::move(left_out)), kept_first_(std::move(kept_first)) {}

  // Keeps a line for later: write is called by write_kept.
  void keep(std::function<void()> write);

  // Writes the lines kept so far, oldest first. Cheap when there are none.
  void write_kept();

  // When the oldest line waiting was kept (the project clock's monotonic
  // time), or nullopt when none waits.
  std::optional<std::chrono::steady_clock::time_point> kept_since();

 private:
  const std::function<void(std::size_t)> left_out_;
  const std::function<void()> kept_first_;
  std::atomic<bool> any_ = false;
  std::mutex mutex_;
  std::deque<std::function<void()>> kept_;
  std::size_t dropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

}  // namespace tandrel
