// Console lines of threads that must never wait on an output stream (the
// message intake, whose every accept would stall behind a console that
// nobody reads): they are kept here, and the poll loop writes them. At most
// kMaxKept wait at once; beyond that they are only counted, and one line
// tells how many were left out.
//
// Thread safety: keep() may be called from any thread; write_kept() from one
// thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tandrel {

class DeferredLines {
 public:
  static constexpr std::size_t kMaxKept = 100;

  // left_out writes the line for lines that were only counted.
  explicit DeferredLines(std::function<void(std::size_t)> left_out) : left_out_(std::move(left_out)) {}

  // Keeps a line for later: write is called by write_kept.
  void keep(std::function<void()> write);

  // Writes the lines kept so far, oldest first. Cheap when there are none.
  void write_kept();

 private:
  const std::function<void(std::size_t)> left_out_;
  std::atomic<bool> any_ = false;
  std::mutex mutex_;
  std::deque<std::function<void()>> kept_;
  std::size_t dropped_ = 0;
};

}  // namespace tandrel
