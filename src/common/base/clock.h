// Where time comes from. Production code asks clock(); tests install a
// FakeClock with ScopedClock so that rules measured in minutes (the spool's
// 300-second deadline, a listener's lifetime) are tested without waiting.
//
// Thread safety: clock() and FakeClock may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tandrel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // Whether system_now() is the system's own wall clock, so that a deadline
  // read from it can be handed to an OS timer as it stands.
  virtual bool is_system_clock() const { return false; }
};

// The clock in use: the real clocks unless a test installed another.
const Clock& clock();

// Installs a clock for the life of this object.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

// A clock that moves only when told to. advance() moves both readings.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::int64_t unix_seconds = 1'700'000'000);
  std::chrono::system_clock::time_point system_now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  void set_unix_seconds(std::int64_t unix_seconds);
  void advance(std::chrono::nanoseconds by);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point monotonic_;
};

// Whole seconds since 1970-01-01T00:00:00Z by the wall clock, fractions
// discarded. The one clock reading for alarm and spool decisions. A clock
// before the epoch is a FatalError "System clock before UNIX epoch: ...".
std::int64_t now_secs();

// Nanoseconds since the Unix epoch by the wall clock; 0 when the clock reads
// earlier than the epoch. Used for ids, never for decisions.
std::uint64_t unix_nanos_or_zero();

}  // namespace tandrel
