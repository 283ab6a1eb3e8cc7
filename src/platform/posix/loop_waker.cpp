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

#include "platform/socket.h"

namespace tandrel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Reads every queued inotify event; true when one names the watched file.
bool drain_inotify(int fd, int watch, const std::string& name) {
  bool matched = false;
  alignas(inotify_event) std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return matched;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      // IN_Q_OVERFLOW: events were lost, one of them may have been ours.
      if ((event->mask & IN_Q_OVERFLOW) != 0) matched = true;
      if (event->wd == watch && event->len > 0 && name == event->name) matched = true;
      // The directory itself went away: the watch is gone; say so once.
      if (event->wd == watch && (event->mask & IN_IGNORED) != 0) matched = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

struct LoopWaker::State {
  OwnedFd timer;
  bool timer_armed = false;
  OwnedFd wake_event;
  OwnedFd inotify;
  int watch = -1;
  std::string watched_name;
  int socket = -1;
};

LoopWaker::LoopWaker(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopWaker::LoopWaker(LoopWaker&&) noexcept = default;
LoopWaker& LoopWaker::operator=(LoopWaker&&) noexcept = default;
LoopWaker::~LoopWaker() = default;

Result<LoopWaker> LoopWaker::create() {
  auto state = std::make_unique<State>();
  state->timer = OwnedFd(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  if (state->timer.get() < 0) return std::unexpected(last_os_error("timerfd_create"));
  state->wake_event = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state->wake_event.get() < 0) return std::unexpected(last_os_error("eventfd"));
  return LoopWaker(std::move(state));
}

void LoopWaker::watch_socket(const TcpListener& listener) { state_->socket = static_cast<int>(listener.handle_.get()); }

Result<void> LoopWaker::watch_file(const std::filesystem::path& file) {
  if (state_->inotify.get() < 0) {
    state_->inotify = OwnedFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (state_->inotify.get() < 0) return std::unexpected(last_os_error("inotify_init1"));
  }
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  // Replace-by-rename shows as IN_MOVED_TO; a writer in place as
  // IN_CLOSE_WRITE; a touch as IN_ATTRIB.
  const std::uint32_t mask =
      IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  const int watch = ::inotify_add_watch(state_->inotify.get(), dir.c_str(), mask);
  if (watch < 0) return std::unexpected(last_os_error("inotify_add_watch " + dir.string()));
  state_->watch = watch;
  state_->watched_name = file.filename().string();
  return {};
}

void LoopWaker::wake() noexcept {
  const std::uint64_t one = 1;
  // A full counter already means "woken"; nothing else can fail here.
  while (::write(state_->wake_event.get(), &one, sizeof one) < 0 && errno == EINTR) {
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
    const bool set = ::timerfd_settime(s.timer.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
    s.timer_armed = deadline.has_value() || !set;
    // ECANCELED: the clock was set since the timer was last armed.
    if (!set && errno == ECANCELED) {
      reasons.clock_changed = true;
      return reasons;
    }
  }

  const auto give_up = steady_clock::now() + std::max(timeout, milliseconds(0));
  std::array<pollfd, 4> fds{};
  nfds_t count = 0;
  const auto add = [&](int fd) -> int {
    if (fd < 0) return -1;
    fds[count] = pollfd{fd, POLLIN, 0};
    return static_cast<int>(count++);
  };
  const int timer_slot = deadline ? add(s.timer.get()) : -1;
  const int wake_slot = add(s.wake_event.get());
  const int inotify_slot = add(s.watch >= 0 ? s.inotify.get() : -1);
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
      const ssize_t got = ::read(s.timer.get(), &expirations, sizeof expirations);
      if (got == sizeof expirations) {
        reasons.deadline_reached = true;
      } else if (got < 0 && errno == ECANCELED) {
        reasons.clock_changed = true;
      }
    }
    if (fds[wake_slot].revents != 0) {
      std::uint64_t counter = 0;
      if (::read(s.wake_event.get(), &counter, sizeof counter) == sizeof counter) reasons.woken = true;
    }
    if (inotify_slot >= 0 && fds[inotify_slot].revents != 0) {
      reasons.file_changed = drain_inotify(s.inotify.get(), s.watch, s.watched_name);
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
