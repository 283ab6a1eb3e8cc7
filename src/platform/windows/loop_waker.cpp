// Windows: one WaitForMultipleObjects over an event for wake(), a waitable
// timer set to an absolute UTC time, an event the listening socket signals on
// a pending connection (WSAEventSelect), change notifications for each
// watched file and a handle for each watched process.
//
// A file is watched through a change notification on its directory (names,
// writes, sizes, attributes: its own entry's stamp tells its changes from
// its neighbours') and one for directory names on the directory above, which
// tells when the directory is removed, renamed or made again; while the
// directory is missing, that one is on the deepest directory there is on the
// way to it.
//
// An absolute waitable timer follows the system clock when it is set, so the
// deadline holds without being worked out again; the system gives no object
// that signals a clock change, so clock_changed is never reported here.
#include "platform/loop_waker.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/socket.h"
#include "platform/windows/win32.h"

namespace tandrel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The handles a wait takes beside the watches': wake, timer, socket.
constexpr std::size_t kOwnHandles = 3;

// What the watched file looked like: a change notification names only the
// directory, so the file's own entry is compared to tell its changes from
// those of its neighbours.
struct EntryStamp {
  bool exists = false;
  FILETIME written{};
  DWORD size_low = 0;
  DWORD size_high = 0;
  DWORD attributes = 0;
  bool operator==(const EntryStamp& other) const {
    return exists == other.exists && written.dwLowDateTime == other.written.dwLowDateTime &&
           written.dwHighDateTime == other.written.dwHighDateTime && size_low == other.size_low &&
           size_high == other.size_high && attributes == other.attributes;
  }
};

EntryStamp stamp_of(const std::filesystem::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return {};
  return EntryStamp{true, data.ftLastWriteTime, data.nFileSizeLow, data.nFileSizeHigh, data.dwFileAttributes};
}

bool names_a_directory(const std::filesystem::path& dir) {
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void close_change(HANDLE& change) {
  if (change != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(change);
  change = INVALID_HANDLE_VALUE;
}

}  // namespace

struct LoopWaker::State {
  struct FileWatch {
    std::filesystem::path file;  // absolute
    // Change notification handles (closed with FindCloseChangeNotification).
    HANDLE change = INVALID_HANDLE_VALUE;
    HANDLE above = INVALID_HANDLE_VALUE;
    EntryStamp stamp;

    std::filesystem::path dir() const { return file.parent_path(); }

    // Watches the directory at its path again (a handle follows a renamed
    // directory, and one on a removed directory keeps it from being made
    // again), and the directory above it, or the way to it.
    // A directory made between the look and the watch that covers it is
    // looked for again, a few times at most: each watch is set before the
    // look it covers.
    void resolve() {
      const std::filesystem::path at = dir();
      for (int attempt = 0; attempt < 4; ++attempt) {
        close_change(change);
        close_change(above);
        std::filesystem::path existing = at;
        while (!names_a_directory(existing) && existing.has_relative_path()) existing = existing.parent_path();
        const std::filesystem::path watched_above = existing == at ? at.parent_path() : existing;
        if (watched_above != at) {
          above = ::FindFirstChangeNotificationW(watched_above.c_str(), FALSE, FILE_NOTIFY_CHANGE_DIR_NAME);
        }
        if (existing == at) {
          change = ::FindFirstChangeNotificationW(
              at.c_str(), FALSE,
              FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                  FILE_NOTIFY_CHANGE_ATTRIBUTES);
          if (change != INVALID_HANDLE_VALUE) break;
          continue;  // gone again meanwhile
        }
        const std::filesystem::path below = existing / *at.lexically_relative(existing).begin();
        if (above == INVALID_HANDLE_VALUE || !names_a_directory(below)) break;
      }
      stamp = stamp_of(file);
    }
    bool lost() const { return change == INVALID_HANDLE_VALUE && above == INVALID_HANDLE_VALUE; }
    ~FileWatch() {
      close_change(change);
      close_change(above);
    }
    FileWatch() = default;
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;
  };
  struct ProcessWatch {
    UniqueHandle process;
    bool ended = false;
    bool refused = false;  // the process could not be opened to wait on
  };
  struct Watch {
    std::unique_ptr<FileWatch> file;
    std::optional<ProcessWatch> process;
  };

  UniqueHandle timer;
  UniqueHandle wake_event;
  UniqueHandle socket_event;
  SOCKET socket = INVALID_SOCKET;
  std::vector<Watch> watches;
  WatchSet changed = 0;  // not reported by a wait yet

  std::size_t handles_needed() const {
    std::size_t count = kOwnHandles;
    for (const Watch& watch : watches) count += watch.file ? 2 : 1;
    return count;
  }

  WatchSet file_watches() const {
    WatchSet set = 0;
    for (std::size_t i = 0; i < watches.size(); ++i) {
      if (watches[i].file) set |= watch_bit(static_cast<WatchId>(i));
    }
    return set;
  }

  ~State() {
    if (socket != INVALID_SOCKET) ::WSAEventSelect(socket, nullptr, 0);
  }
};

LoopWaker::LoopWaker(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopWaker::LoopWaker(LoopWaker&&) noexcept = default;
LoopWaker& LoopWaker::operator=(LoopWaker&&) noexcept = default;
LoopWaker::~LoopWaker() = default;

Result<LoopWaker> LoopWaker::create() {
  auto state = std::make_unique<State>();
  // A synchronization timer resets when a wait takes it.
  state->timer = win32::own_handle(::CreateWaitableTimerW(nullptr, FALSE, nullptr));
  if (!state->timer) return std::unexpected(last_os_error("CreateWaitableTimerW"));
  state->wake_event = win32::own_handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!state->wake_event) return std::unexpected(last_os_error("CreateEventW"));
  state->socket_event = win32::own_handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->socket_event) return std::unexpected(last_os_error("CreateEventW"));
  return LoopWaker(std::move(state));
}

void LoopWaker::watch_socket(const TcpListener& listener) {
  State& s = *state_;
  if (s.socket != INVALID_SOCKET) ::WSAEventSelect(s.socket, nullptr, 0);
  s.socket = win32::socket_of(listener.handle_);
  ::WSAEventSelect(s.socket, win32::handle_of(s.socket_event), FD_ACCEPT);
}

Result<WatchId> LoopWaker::watch_file(const std::filesystem::path& file, FileChanges) {
  State& s = *state_;
  if (s.watches.size() >= kMaxWatches || s.handles_needed() + 2 > MAXIMUM_WAIT_OBJECTS) {
    return std::unexpected(make_error(std::errc::too_many_files_open, "watch_file"));
  }
  s.watches.push_back(State::Watch{std::make_unique<State::FileWatch>(), std::nullopt});
  const auto id = static_cast<WatchId>(s.watches.size() - 1);
  (void)retarget(id, file);
  s.changed &= ~watch_bit(id);  // a new watch has nothing to tell yet
  return id;
}

Result<void> LoopWaker::retarget(WatchId id, const std::filesystem::path& file) {
  State& s = *state_;
  if (id >= s.watches.size() || !s.watches[id].file) {
    return std::unexpected(make_error(std::errc::invalid_argument, "retarget"));
  }
  State::FileWatch& watch = *s.watches[id].file;
  std::error_code error;
  watch.file = std::filesystem::absolute(file, error);
  if (error) watch.file = file;
  watch.resolve();
  s.changed |= watch_bit(id);
  return {};
}

Result<WatchId> LoopWaker::watch_process(std::uint32_t pid) {
  State& s = *state_;
  if (s.watches.size() >= kMaxWatches || s.handles_needed() + 1 > MAXIMUM_WAIT_OBJECTS) {
    return std::unexpected(make_error(std::errc::too_many_files_open, "watch_process"));
  }
  State::ProcessWatch watch;
  watch.process = win32::own_handle(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!watch.process) {
    // No such process (an id that names none is an invalid parameter);
    // otherwise one we may not wait on.
    watch.ended = ::GetLastError() == ERROR_INVALID_PARAMETER;
    watch.refused = !watch.ended;
  }
  s.watches.push_back(State::Watch{nullptr, std::move(watch)});
  const auto id = static_cast<WatchId>(s.watches.size() - 1);
  if (s.watches[id].process->ended) s.changed |= watch_bit(id);
  return id;
}

bool LoopWaker::notifies(WatchId id) const {
  const State& s = *state_;
  if (id >= s.watches.size()) return false;
  const State::Watch& watch = s.watches[id];
  if (watch.process) return !watch.process->refused;
  return !watch.file->lost();
}

void LoopWaker::wake() noexcept { ::SetEvent(win32::handle_of(state_->wake_event)); }

// The coarsest step of the system's timers.
constexpr milliseconds kTimerTick{16};

WakeReasons LoopWaker::wait(std::optional<std::chrono::system_clock::time_point> deadline, milliseconds timeout,
                            WatchSet wake_on) {
  WakeReasons reasons;
  State& s = *state_;
  const HANDLE timer = win32::handle_of(s.timer);
  const auto report = [&]() -> WakeReasons& {
    reasons.changed = std::exchange(s.changed, 0);
    reasons.file_changed = (reasons.changed & wake_on & s.file_watches()) != 0;
    return reasons;
  };

  if (deadline) {
    // Absolute times are positive FILETIME ticks (UTC); one before 1970 or
    // before 1601 is simply due.
    const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                           deadline->time_since_epoch())
                           .count();
    LARGE_INTEGER due{};
    due.QuadPart = std::max<std::int64_t>(ticks + win32::kUnixEpochTicks, 1);
    ::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
  } else {
    ::CancelWaitableTimer(timer);
  }

  // A connection may be pending already: the socket event signals a pending
  // connection once, until accept is called.
  if (s.socket != INVALID_SOCKET) {
    WSAPOLLFD entry{};
    entry.fd = s.socket;
    entry.events = POLLRDNORM;
    if (::WSAPoll(&entry, 1, 0) == 1 && (entry.revents & POLLRDNORM) != 0) {
      reasons.socket_readable = true;
      return report();
    }
  }

  // A watch whose directories all went away at an earlier wait, with none
  // above them left to tell: look for them again. Once they are back the
  // file may be there already, which counts as its change.
  for (std::size_t i = 0; i < s.watches.size(); ++i) {
    State::FileWatch* watch = s.watches[i].file.get();
    if (watch == nullptr || !watch->lost()) continue;
    watch->resolve();
    if (!watch->lost()) s.changed |= watch_bit(static_cast<WatchId>(i));
  }
  if ((s.changed & wake_on) != 0) return report();

  const auto give_up = steady_clock::now() + std::max(timeout, milliseconds(0));
  for (;;) {
    // Built afresh for each wait of the system's: a change can replace a
    // watch's handles.
    enum class Kind { wake, timer, socket, change, above, process };
    struct Slot {
      Kind kind;
      WatchId watch = 0;
    };
    std::array<HANDLE, MAXIMUM_WAIT_OBJECTS> handles{};
    std::array<Slot, MAXIMUM_WAIT_OBJECTS> slots{};
    DWORD count = 0;
    const auto add = [&](HANDLE handle, Kind kind, WatchId watch = 0) {
      if (handle == INVALID_HANDLE_VALUE || handle == nullptr || count == MAXIMUM_WAIT_OBJECTS) return;
      handles[count] = handle;
      slots[count] = Slot{kind, watch};
      ++count;
    };
    add(win32::handle_of(s.wake_event), Kind::wake);
    if (deadline) add(timer, Kind::timer);
    if (s.socket != INVALID_SOCKET) add(win32::handle_of(s.socket_event), Kind::socket);
    for (std::size_t i = 0; i < s.watches.size(); ++i) {
      const State::Watch& watch = s.watches[i];
      const auto id = static_cast<WatchId>(i);
      if (watch.file) {
        add(watch.file->change, Kind::change, id);
        add(watch.file->above, Kind::above, id);
      } else if (!watch.process->ended && watch.process->process) {
        add(win32::handle_of(watch.process->process), Kind::process, id);
      }
    }

    const auto left = std::chrono::ceil<milliseconds>(give_up - steady_clock::now());
    const DWORD wait_ms = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
    const DWORD result = ::WaitForMultipleObjects(count, handles.data(), FALSE, wait_ms);
    if (result < WAIT_OBJECT_0 || result >= WAIT_OBJECT_0 + count) {
      // WAIT_TIMEOUT, or an error of the wait, which counts as a time-out.
      reasons.timed_out = true;
      return report();
    }
    const Slot slot = slots[result - WAIT_OBJECT_0];
    switch (slot.kind) {
      case Kind::wake:
        reasons.woken = true;
        break;
      case Kind::timer:
        // A deadline that passed while nobody waited can leave its signal
        // behind, and a re-arm need not clear it: this wait has just taken
        // it. Only a signal at this wait's own deadline counts; the timer
        // still holds that one. (The tolerance covers a timer that fires a
        // tick ahead.)
        if (std::chrono::system_clock::now() + kTimerTick >= *deadline) reasons.deadline_reached = true;
        break;
      case Kind::socket: {
        WSANETWORKEVENTS events{};
        ::WSAEnumNetworkEvents(s.socket, win32::handle_of(s.socket_event), &events);
        if ((events.lNetworkEvents & FD_ACCEPT) != 0) reasons.socket_readable = true;
        break;
      }
      case Kind::change: {
        State::FileWatch& watch = *s.watches[slot.watch].file;
        // A removed directory stays until the last handle on it closes, and
        // nothing of that name can be made before: let it go at once.
        if (!::FindNextChangeNotification(watch.change) || !names_a_directory(watch.dir())) {
          watch.resolve();
          s.changed |= watch_bit(slot.watch);
        }
        const EntryStamp now = stamp_of(watch.file);
        if (!(now == watch.stamp)) {
          watch.stamp = now;
          s.changed |= watch_bit(slot.watch);
        }
        break;
      }
      case Kind::above: {
        // A directory came, went or was renamed there: perhaps the watched
        // one, or one on the way to it. Watch whatever the path names now.
        State::FileWatch& watch = *s.watches[slot.watch].file;
        (void)::FindNextChangeNotification(watch.above);
        const bool had_directory = watch.change != INVALID_HANDLE_VALUE;
        const EntryStamp before = watch.stamp;
        watch.resolve();
        if (had_directory != (watch.change != INVALID_HANDLE_VALUE) || !(watch.stamp == before)) {
          s.changed |= watch_bit(slot.watch);
        }
        break;
      }
      case Kind::process:
        s.watches[slot.watch].process->ended = true;
        s.changed |= watch_bit(slot.watch);
        break;
    }
    if (reasons.deadline_reached || reasons.woken || reasons.socket_readable || (s.changed & wake_on) != 0) {
      return report();
    }
    // Only neighbours of watched files, or files no wait is to end for,
    // changed: wait on for the time left.
    if (steady_clock::now() >= give_up) {
      reasons.timed_out = true;
      return report();
    }
  }
}

}  // namespace tandrel::platform
