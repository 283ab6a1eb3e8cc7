/*
 * Serves time through one replaceable pointer: null selects the real clock, and a ScopedClock
 * swaps in another and later restores the earlier one. now_secs and unix_nanos_or_zero read
 * through clock(), so an installed FakeClock governs them too.
 */
#include "common/base/clock.h"

#include <atomic>

#include "common/base/fatal.h"

namespace tandrel {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  bool is_system_clock() const override { return true; }
};

const RealClock real_clock;
std::atomic<const Clock*> current_clock{nullptr};

}  // namespace

const Clock& clock() {
  const Clock* installed = current_clock.load();
  return installed != nullptr ? *installed : real_clock;
}

// Only the address is kept, so the clock must outlive this object. Nested scopes must end in
// reverse order to restore the right clock.
ScopedClock::ScopedClock(const Clock& clock) : previous_(current_clock.exchange(&clock)) {}

ScopedClock::~ScopedClock() { current_clock.store(previous_); }

FakeClock::FakeClock(std::int64_t unix_seconds)
    : system_(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds))),
      monotonic_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

std::chrono::system_clock::time_point FakeClock::system_now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return system_;
}

std::chrono::steady_clock::time_point FakeClock::monotonic_now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return monotonic_;
}

// Moves the wall clock alone, backwards if asked; the monotonic reading stays.
void FakeClock::set_unix_seconds(std::int64_t unix_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  system_ = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The clock's own tick may be coarser than a nanosecond, so the cast drops any finer remainder.
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

std::int64_t now_secs() {
  const auto since_epoch = clock().system_now().time_since_epoch();
  // Tested before the cast, which rounds toward zero: half a second before the epoch would
  // otherwise read as 0.
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    throw_fatal("System clock before UNIX epoch", "the wall clock reads earlier than 1970-01-01T00:00:00Z");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::uint64_t unix_nanos_or_zero() {
  const auto since_epoch = clock().system_now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned result.
  if (since_epoch < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace tandrel
