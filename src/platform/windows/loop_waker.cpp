// Windows: one WaitForMultipleObjects over an event for wake(), a waitable
// timer set to an absolute UTC time, a change notification on the watched
// file's directory and an event the listening socket signals on a pending
// connection (WSAEventSelect).
//
// An absolute waitable timer follows the system clock when it is set, so the
// deadline holds without being worked out again; the system gives no object
// that signals a clock change, so clock_changed is never reported here.
#include "platform/loop_waker.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include "platform/socket.h"
#include "platform/windows/win32.h"

namespace tandrel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;  // 1601 to 1970 in 100 ns

// What the watched file looked like: a change notification names only the
// directory, so the file's own entry is compared to tell its changes from
// those of its neighbours.
struct FileStamp {
  bool exists = false;
  FILETIME written{};
  DWORD size_low = 0;
  DWORD size_high = 0;
  DWORD attributes = 0;
  bool operator==(const FileStamp& other) const {
    return exists == other.exists && written.dwLowDateTime == other.written.dwLowDateTime &&
           written.dwHighDateTime == other.written.dwHighDateTime && size_low == other.size_low &&
           size_high == other.size_high && attributes == other.attributes;
  }
};

FileStamp stamp_of(const std::filesystem::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return {};
  return FileStamp{true, data.ftLastWriteTime, data.nFileSizeLow, data.nFileSizeHigh, data.dwFileAttributes};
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
  UniqueHandle timer;
  UniqueHandle wake_event;
  UniqueHandle socket_event;
  SOCKET socket = INVALID_SOCKET;
  // Change notification handles (closed with FindCloseChangeNotification):
  // one on the watched file's directory, one on that directory's parent for
  // directory names, which tells when the directory is removed, renamed or
  // made again, so that it is watched anew.
  HANDLE change = INVALID_HANDLE_VALUE;
  HANDLE parent_change = INVALID_HANDLE_VALUE;
  std::filesystem::path watched;
  FileStamp watched_stamp;

  std::filesystem::path watched_dir() const {
    std::filesystem::path dir = watched.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
  }

  // Watches the directory at its path again (a handle follows a renamed
  // directory, and one on a removed directory keeps it from being made
  // again) and the parent when it is not watched yet. True when the
  // directory is watched now.
  bool rewatch() {
    close_change(change);
    const std::filesystem::path dir = watched_dir();
    change = ::FindFirstChangeNotificationW(
        dir.c_str(), FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
            FILE_NOTIFY_CHANGE_ATTRIBUTES);
    if (parent_change == INVALID_HANDLE_VALUE) {
      const std::filesystem::path parent = std::filesystem::absolute(dir).parent_path();
      parent_change = ::FindFirstChangeNotificationW(parent.c_str(), FALSE, FILE_NOTIFY_CHANGE_DIR_NAME);
    }
    return change != INVALID_HANDLE_VALUE;
  }

  ~State() {
    if (socket != INVALID_SOCKET) ::WSAEventSelect(socket, nullptr, 0);
    close_change(change);
    close_change(parent_change);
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

Result<void> LoopWaker::watch_file(const std::filesystem::path& file) {
  State& s = *state_;
  close_change(s.parent_change);
  s.watched = file;
  if (!s.rewatch()) {
    return std::unexpected(last_os_error("FindFirstChangeNotificationW " + win32::text_of(s.watched_dir())));
  }
  s.watched_stamp = stamp_of(file);
  return {};
}

void LoopWaker::wake() noexcept { ::SetEvent(win32::handle_of(state_->wake_event)); }

// The coarsest step of the system's timers.
constexpr milliseconds kTimerTick{16};

WakeReasons LoopWaker::wait(std::optional<std::chrono::system_clock::time_point> deadline, milliseconds timeout) {
  WakeReasons reasons;
  State& s = *state_;
  const HANDLE timer = win32::handle_of(s.timer);

  if (deadline) {
    // Absolute times are positive FILETIME ticks (UTC); one before 1970 or
    // before 1601 is simply due.
    const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                           deadline->time_since_epoch())
                           .count();
    LARGE_INTEGER due{};
    due.QuadPart = std::max<std::int64_t>(ticks + kUnixEpochTicks, 1);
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
      return reasons;
    }
  }

  // The directory went away at an earlier wait and its parent has said
  // nothing since: look for it again. Once it is back the file may be
  // there already, which counts as its change.
  if (!s.watched.empty() && s.change == INVALID_HANDLE_VALUE && s.rewatch()) {
    s.watched_stamp = stamp_of(s.watched);
    reasons.file_changed = true;
    return reasons;
  }

  std::array<HANDLE, 5> handles{};
  DWORD count = 0;
  const auto add = [&](HANDLE handle) { handles[count] = handle; return static_cast<int>(count++); };
  const int wake_slot = add(win32::handle_of(s.wake_event));
  const int timer_slot = deadline ? add(timer) : -1;
  const int change_slot = s.change != INVALID_HANDLE_VALUE ? add(s.change) : -1;
  const int parent_slot = s.parent_change != INVALID_HANDLE_VALUE ? add(s.parent_change) : -1;
  const int socket_slot = s.socket != INVALID_SOCKET ? add(win32::handle_of(s.socket_event)) : -1;

  const auto give_up = steady_clock::now() + std::max(timeout, milliseconds(0));
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(give_up - steady_clock::now());
    const DWORD wait_ms = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
    const DWORD result = ::WaitForMultipleObjects(count, handles.data(), FALSE, wait_ms);
    if (result < WAIT_OBJECT_0 || result >= WAIT_OBJECT_0 + count) {
      // WAIT_TIMEOUT, or an error of the wait, which counts as a time-out.
      reasons.timed_out = true;
      return reasons;
    }
    const int slot = static_cast<int>(result - WAIT_OBJECT_0);
    if (slot == wake_slot) reasons.woken = true;
    // A deadline that passed while nobody waited can leave its signal behind,
    // and a re-arm need not clear it: this wait has just taken it. Only a
    // signal at this wait's own deadline counts; the timer still holds that
    // one. (The tolerance covers a timer that fires a tick ahead.)
    if (slot == timer_slot && std::chrono::system_clock::now() + kTimerTick >= *deadline) {
      reasons.deadline_reached = true;
    }
    if (slot == socket_slot) {
      WSANETWORKEVENTS events{};
      ::WSAEnumNetworkEvents(s.socket, win32::handle_of(s.socket_event), &events);
      if ((events.lNetworkEvents & FD_ACCEPT) != 0) reasons.socket_readable = true;
    }
    if (slot == change_slot) {
      // A removed directory stays until the last handle on it closes, and
      // nothing of that name can be made before: let it go at once.
      if (!::FindNextChangeNotification(s.change) || !names_a_directory(s.watched_dir())) {
        close_change(s.change);
        reasons.file_changed = true;
      }
      const FileStamp now = stamp_of(s.watched);
      if (!(now == s.watched_stamp)) {
        s.watched_stamp = now;
        reasons.file_changed = true;
      }
    }
    if (slot == parent_slot) {
      // A directory of the parent came, went or was renamed: perhaps the
      // watched one. Watch whatever the path names now.
      if (!::FindNextChangeNotification(s.parent_change)) close_change(s.parent_change);
      const bool was_watched = s.change != INVALID_HANDLE_VALUE;
      const bool watched_now = s.rewatch();
      const FileStamp now = stamp_of(s.watched);
      if (was_watched != watched_now || !(now == s.watched_stamp)) {
        s.watched_stamp = now;
        reasons.file_changed = true;
      }
      // The handles waited on have changed: the caller's next wait takes
      // the new ones.
      if (!reasons.file_changed) reasons.timed_out = true;
      return reasons;
    }
    if (reasons.deadline_reached || reasons.woken || reasons.file_changed || reasons.socket_readable) return reasons;
    // Only neighbours of the watched file changed: wait on for the time left.
    if (steady_clock::now() >= give_up) {
      reasons.timed_out = true;
      return reasons;
    }
  }
}

}  // namespace tandrel::platform
