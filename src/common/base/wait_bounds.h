// How long the tool waits for other processes before it gives up: for a
// database that another connection holds locked, for the pulse file's lock
// that another writer holds, for a recipient to take a message. Production
// code asks wait_bounds(); tests install shorter ones with ScopedWaitBounds,
// as they install a clock, so that giving up is tested without waiting out
// the real bounds.
//
// Thread safety: wait_bounds() may be called from any thread; install bounds
// before starting the threads that should see them.
#pragma once

#include <chrono>

namespace tandrel {

struct WaitBounds {
  // A statement that meets another connection's lock on an SQLite database
  // (its busy timeout).
  std::chrono::milliseconds database_busy{5000};
  // A writer of a pulse file (`vesk alarm`, cancel, forget) waiting for its
  // lock; also how long a writer rereads a file that keeps changing.
  std::chrono::milliseconds pulse_writer_lock{5000};
  // How long a pulse file that cannot be read must stay unchanged before a
  // writer that may set it aside takes it as broken for good.
  std::chrono::milliseconds pulse_settled{1500};
  // A sender waiting, after writing a frame, for the recipient to close the
  // connection (how it learns that the frame was read).
  std::chrono::milliseconds send_confirm{5000};
};

// The bounds in use: the defaults above unless a test installed others.
const WaitBounds& wait_bounds();

// Installs a copy of bounds for the life of this object.
class ScopedWaitBounds {
 public:
  explicit ScopedWaitBounds(const WaitBounds& bounds);
  ~ScopedWaitBounds();
  ScopedWaitBounds(const ScopedWaitBounds&) = delete;
  ScopedWaitBounds& operator=(const ScopedWaitBounds&) = delete;

 private:
  const WaitBounds bounds_;
  const WaitBounds* previous_;
};

}  // namespace tandrel
