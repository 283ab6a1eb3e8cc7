// Linux: one poll() over a timerfd on CLOCK_REALTIME (absolute, cancelled when
// the clock is set), an inotify descriptor on the watched file's directory, an
// eventfd for wake() and the listening socket.
#include "platform/loop_waker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "platform/posix/descriptor.h"
#include "platform/socket.h"

namespace tandrel::platform {
namespace {

using posix::fd_of;
using posix::own_fd;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// What the queued inotify events say.
struct InotifyNews {
  bool file_changed = false;   // an event names the watched file, or events were lost
  bool directory_gone = false;  // the watched directory was removed or renamed away
  bool name_changed = false;    // an entry of the watched directory's name came or went in its parent
};

// Reads every queued inotify event.
InotifyNews drain_inotify(int fd, int watch, const std::string& name, int parent_watch, const std::string& dir_name) {
  InotifyNews news;
  alignas(inotify_event) std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return news;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      // IN_Q_OVERFLOW: events were lost; ours may have been among them, and
      // so may the directory's own.
      if ((event->mask & IN_Q_OVERFLOW) != 0) news.file_changed = news.name_changed = true;
      if (watch >= 0 && event->wd == watch) {
        if (event->len > 0 && name == event->name) news.file_changed = true;
        // IN_MOVE_SELF: the watch follows the directory to its new name,
        // where the file no longer is. IN_IGNORED: the watch is gone.
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) news.directory_gone = true;
      }
      if (parent_watch >= 0 && event->wd == parent_watch && event->len > 0 && dir_name == event->name) {
        news.name_changed = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

struct LoopWaker::State {
  UniqueHandle timer;
  bool timer_armed = false;
  UniqueHandle wake_event;
  UniqueHandle inotify;
  // The file, and the watches on its directory and on that directory's
  // parent. The parent's watch notices the directory being created again
  // (after a removal) or renamed, so that the directory is watched anew.
  std::filesystem::path watched_file;
  std::string watched_name;
  std::string dir_name;
  int watch = -1;
  int parent_watch = -1;
  int socket = -1;

  // Watches the directory at its path again (dropping a watch that followed
  // it elsewhere) and sets up the parent's watch when missing. True when the
  // directory is watched now.
  bool rewatch() {
    std::filesystem::path dir = watched_file.parent_path();
    if (dir.empty()) dir = ".";
    if (watch >= 0) {
      ::inotify_rm_watch(fd_of(inotify), watch);  // gone already after IN_IGNORED: that fails harmlessly
      watch = -1;
    }
    // Replace-by-rename shows as IN_MOVED_TO; a writer in place as
    // IN_CLOSE_WRITE; a touch as IN_ATTRIB.
    constexpr std::uint32_t kDirMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                       IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    watch = ::inotify_add_watch(fd_of(inotify), dir.c_str(), kDirMask);
    if (parent_watch < 0) {
      std::filesystem::path parent = dir.parent_path();
      if (parent.empty() || dir.filename().empty() || dir.filename() == "." || dir.filename() == "..") parent = dir / "..";
      constexpr std::uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
      parent_watch = ::inotify_add_watch(fd_of(inotify), parent.c_str(), kParentMask);
    }
    return watch >= 0;
  }
};

LoopWaker::LoopWaker(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopWaker::LoopWaker(LoopWaker&&) noexcept = default;
LoopWaker& LoopWaker::operator=(LoopWaker&&) noexcept = default;
LoopWaker::~LoopWaker() = default;

Result<LoopWaker> LoopWaker::create() {
  auto state = std::make_unique<State>();
  state->timer = own_fd(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!state->timer) return std::unexpected(last_os_error("timerfd_create"));
  state->wake_event = own_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake_event) return std::unexpected(last_os_error("eventfd"));
  return LoopWaker(std::move(state));
}

void LoopWaker::watch_socket(const TcpListener& listener) { state_->socket = fd_of(listener.handle_); }

Result<void> LoopWaker::watch_file(const std::filesystem::path& file) {
  State& s = *state_;
  if (!s.inotify) {
    s.inotify = own_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!s.inotify) return std::unexpected(last_os_error("inotify_init1"));
  }
  if (s.parent_watch >= 0) ::inotify_rm_watch(fd_of(s.inotify), s.parent_watch);
  s.parent_watch = -1;
  s.watched_file = file;
  s.watched_name = file.filename().string();
  std::filesystem::path dir = file.parent_path();
  s.dir_name = dir.filename().string();
  if (!s.rewatch()) return std::unexpected(last_os_error("inotify_add_watch " + (dir.empty() ? "." : dir.string())));
  return {};
}

void LoopWaker::wake() noexcept {
  const std::uint64_t one = 1;
  // A full counter already means "woken"; nothing else can fail here.
  while (::write(fd_of(state_->wake_event), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

WakeReasons LoopWaker::wait(std::optional<std::chrono::system_clock::time_point> deadline, milliseconds timeout) {
  WakeReasons reasons;
  State& s = *state_;

  itimerspec spec{};
  if (deadline) {
    const auto since_epoch = deadline->time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    // A deadline before 1970 is simply due; timerfd cannot express it.
    spec.it_value.tv_sec = std::max<std::int64_t>(secs.count(), 0);
    spec.it_value.tv_nsec = secs.count() < 0 ? 1 : std::chrono::nanoseconds(since_epoch - secs).count();
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // zero would disarm
  }
  // A wait without a deadline leaves an unarmed timer alone: one call less
  // on every idle wake-up.
  if (deadline || s.timer_armed) {
    const bool set = ::timerfd_settime(fd_of(s.timer), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
    s.timer_armed = deadline.has_value() || !set;
    // ECANCELED: the clock was set since the timer was last armed.
    if (!set && errno == ECANCELED) {
      reasons.clock_changed = true;
      return reasons;
    }
  }

  // The directory went away at an earlier wait and its parent has said
  // nothing since (the parent may be gone too): look for it again. Once it
  // is back the file may be there already, which counts as its change.
  if (!s.watched_file.empty() && s.watch < 0 && s.rewatch()) {
    reasons.file_changed = true;
    return reasons;
  }

  const auto give_up = steady_clock::now() + std::max(timeout, milliseconds(0));
  std::array<pollfd, 4> fds{};
  nfds_t count = 0;
  const auto add = [&](int fd) -> int {
    if (fd < 0) return -1;
    fds[count] = pollfd{fd, POLLIN, 0};
    return static_cast<int>(count++);
  };
  const int timer_slot = deadline ? add(fd_of(s.timer)) : -1;
  const int wake_slot = add(fd_of(s.wake_event));
  const int inotify_slot = add(s.watch >= 0 || s.parent_watch >= 0 ? fd_of(s.inotify) : -1);
  const int socket_slot = add(s.socket);

  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(give_up - steady_clock::now());
    const int poll_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    const int ready = ::poll(fds.data(), count, poll_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // An error of the wait counts as a time-out.
      reasons.timed_out = true;
      return reasons;
    }
    if (timer_slot >= 0 && fds[timer_slot].revents != 0) {
      std::uint64_t expirations = 0;
      const ssize_t got = ::read(fd_of(s.timer), &expirations, sizeof expirations);
      if (got == sizeof expirations) {
        reasons.deadline_reached = true;
      } else if (got < 0 && errno == ECANCELED) {
        reasons.clock_changed = true;
      }
    }
    if (fds[wake_slot].revents != 0) {
      std::uint64_t counter = 0;
      if (::read(fd_of(s.wake_event), &counter, sizeof counter) == sizeof counter) reasons.woken = true;
    }
    if (inotify_slot >= 0 && fds[inotify_slot].revents != 0) {
      const InotifyNews news = drain_inotify(fd_of(s.inotify), s.watch, s.watched_name, s.parent_watch, s.dir_name);
      if (news.directory_gone || news.name_changed) {
        // Removed, renamed, or made again: watch whatever directory the path
        // names now (none yet: the parent's watch tells when one comes).
        s.rewatch();
        reasons.file_changed = true;
      }
      if (news.file_changed) reasons.file_changed = true;
    }
    if (socket_slot >= 0 && fds[socket_slot].revents != 0) {
      if ((fds[socket_slot].revents & POLLIN) != 0) {
        reasons.socket_readable = true;
      } else {
        reasons.timed_out = true;  // an error on the socket ends the wait like a time-out
        return reasons;
      }
    }

    if (reasons.deadline_reached || reasons.clock_changed || reasons.woken || reasons.file_changed ||
        reasons.socket_readable) {
      return reasons;
    }
    // Only other files of the directory changed: wait on for the time left.
    if (steady_clock::now() >= give_up) {
      reasons.timed_out = true;
      return reasons;
    }
  }
}

}  // namespace tandrel::platform
