// The one wait of a poll loop. A wait ends at the first of:
//   - the listening socket given to watch_socket becomes readable;
//   - an absolute wall-clock deadline is reached, or the wall clock is set
//     (forward or back, or a resume from suspend noticed as such), so that
//     the caller can work its deadline out again;
//   - a watched file (watch_file) is created, replaced, written, touched or
//     removed, or a watched process (watch_process) ends, when that watch is
//     among those the wait is to end for;
//   - another thread calls wake();
//   - the time-out runs out.
//
// The deadline follows the system's wall clock (std::chrono::system_clock),
// not a monotonic count, so an alarm due at second E ends the wait at E.000
// even when the clock was set while waiting.
//
// Watches are numbered from 0 in the order they were made, at most
// kMaxWatches of them. Every change of a watch is kept until a wait reports
// it, also a change of a watch that the wait was not to end for: the caller
// learns of it at the end of the next wait, whatever ends that one. A watch
// that does not notify (notifies() is false) cannot end a wait: its file
// system tells nothing, or the system refused the watch, and the caller
// looks at what it watches on its own, at its own pace.
//
// Thread safety: wake() may be called from any thread at any time while the
// waker lives. Everything else belongs to the one thread that waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace tandrel::platform {

class TcpListener;

// One watch of a waker, and sets of them (bit n: watch n).
using WatchId = unsigned;
using WatchSet = std::uint64_t;
inline constexpr unsigned kMaxWatches = 64;
inline constexpr WatchSet kEveryWatch = ~WatchSet{0};
constexpr WatchSet watch_bit(WatchId id) { return WatchSet{1} << id; }

// Which changes of a watched file count: any (created, replaced, written,
// touched, removed), or only those of its directory entry (created,
// replaced, removed or renamed; not written or touched). Where the system
// tells the two apart only by the file's stamp, entry counts as any.
enum class FileChanges { any, entry };

// What ended a wait; more than one may be set.
struct WakeReasons {
  bool socket_readable = false;
  bool deadline_reached = false;
  bool clock_changed = false;  // the wall clock was set; deadlines need working out again
  bool file_changed = false;   // a watched file changed (changed says which)
  bool woken = false;          // wake() was called
  bool timed_out = false;
  // Every watch that changed since the last wait reported, whether or not
  // it ended this one.
  WatchSet changed = 0;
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

  // A new watch on the directory entry of this file: it changes when the
  // file is created, replaced, written, touched or removed (only created,
  // replaced or removed for FileChanges::entry). Neither the file
  // nor its directory need exist: the directory's coming, going and renaming
  // are followed too, and count as changes of the file. Errors: no watch is
  // left (kMaxWatches made), or the system has no way to watch at all; a
  // watch the system refuses for this file is made all the same, and does
  // not notify until it can be set.
  Result<WatchId> watch_file(const std::filesystem::path& file, FileChanges changes = FileChanges::any);

  // Points an existing file watch at another file. A change is reported for
  // it at once, since the new file may differ from the old one. Errors: id is
  // not a file watch.
  Result<void> retarget(WatchId id, const std::filesystem::path& file);

  // A new watch on a process: it changes once, when the process ends (or at
  // once when no such process runs). Errors: as watch_file.
  Result<WatchId> watch_process(std::uint32_t pid);

  // Whether changes of this watch are told as they happen now. A file watch
  // may stop and start notifying as its directories come and go.
  bool notifies(WatchId id) const;

  // Ends the current wait, or the next one when none is running. Never fails.
  void wake() noexcept;

  // Blocks until one of the reasons above, among watches only those in
  // wake_on. A deadline already passed ends the wait at once; no deadline
  // means only the other reasons count. A negative time-out counts as zero.
  // A change of a watch in wake_on that no wait has reported yet ends the
  // wait at once.
  WakeReasons wait(std::optional<std::chrono::system_clock::time_point> deadline, std::chrono::milliseconds timeout,
                   WatchSet wake_on = kEveryWatch);

 private:
  struct State;
  explicit LoopWaker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tandrel::platform
