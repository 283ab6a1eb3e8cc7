// Linux: one poll() over a timerfd on CLOCK_REALTIME (absolute, cancelled when
// the clock is set), one inotify descriptor for every watched file, an
// eventfd for wake(), a pidfd for each watched process and the listening
// socket.
//
// A file is watched through its directory (the entry of its name) and that
// directory's parent (the entry of the directory's name), so that the
// directory can be removed, renamed and made again. While the directory is
// missing, the deepest directory that exists on the way to it is watched for
// the next one down. Several files of one directory share its inotify watch,
// counted.
#include "platform/loop_waker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/descriptor.h"
#include "platform/socket.h"

namespace tandrel::platform {
namespace {

using posix::fd_of;
using posix::own_fd;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// One mask for every watch, whether it watches a file's directory or the
// directory above it: inotify keeps one mask per directory, and a directory
// may be both. Replace-by-rename shows as IN_MOVED_TO; a writer in place as
// IN_CLOSE_WRITE; a touch as IN_ATTRIB.
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;

// File systems whose files may be changed from elsewhere (another machine, a
// virtual machine's host) without the kernel here hearing of it: inotify
// tells only of the changes made through this kernel.
bool changes_from_elsewhere_go_untold(const std::filesystem::path& dir) {
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x01021997UL:  // 9P (a virtual machine host's shares)
    case 0x65735546UL:  // FUSE (sshfs, host shares of containers and virtual machines)
    case 0x5346414FUL:  // AFS
    case 0x00C36400UL:  // Ceph
    case 0x73757245UL:  // Coda
      return true;
    default:
      return false;
  }
}

bool names_a_directory(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

struct LoopWaker::State {
  struct FileWatch {
    std::filesystem::path dir;  // absolute
    std::string name;
    bool entry_only = false;  // FileChanges::entry
    int dir_wd = -1;
    // The directory that tells when dir comes, goes or is renamed: its
    // parent, or while dir is missing the deepest directory there is on the
    // way to it; and the entry there that leads to dir.
    int anchor_wd = -1;
    std::string anchor_name;
    std::filesystem::path anchor_dir;
    bool untold = false;  // on a file system whose changes from elsewhere go untold
    bool needs_resolving = false;
  };
  struct ProcessWatch {
    UniqueHandle pidfd;
    bool ended = false;
    bool refused = false;  // no pidfd for it: its end cannot be waited on
  };
  struct Watch {
    std::optional<FileWatch> file;
    std::optional<ProcessWatch> process;
  };

  UniqueHandle timer;
  bool timer_armed = false;
  UniqueHandle wake_event;
  UniqueHandle inotify;
  int socket = -1;
  std::vector<Watch> watches;
  std::map<int, int> wd_uses;  // inotify watch -> how many of ours use it
  WatchSet changed = 0;        // not reported by a wait yet

  int add(const std::filesystem::path& dir) {
    const int wd = ::inotify_add_watch(fd_of(inotify), dir.c_str(), kMask);
    if (wd >= 0) ++wd_uses[wd];
    return wd;
  }

  void drop(int& wd) {
    if (wd < 0) return;
    const auto use = wd_uses.find(wd);
    // Not there: the kernel removed it already (IN_IGNORED).
    if (use != wd_uses.end() && --use->second == 0) {
      ::inotify_rm_watch(fd_of(inotify), wd);
      wd_uses.erase(use);
    }
    wd = -1;
  }

  // Watches the file's directory where its path names one now, or the way
  // to it. A directory made or removed between the looks is looked at again,
  // a few times at most: each watch is set before the look it covers.
  void resolve(FileWatch& watch) {
    watch.needs_resolving = false;
    drop(watch.dir_wd);
    drop(watch.anchor_wd);
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::filesystem::path existing = watch.dir;
      while (!names_a_directory(existing) && existing.has_relative_path()) existing = existing.parent_path();
      if (existing == watch.dir) {
        if (watch.dir.has_relative_path()) {
          watch.anchor_dir = watch.dir.parent_path();
          watch.anchor_wd = add(watch.anchor_dir);
          watch.anchor_name = watch.dir.filename().string();
        }
        watch.dir_wd = add(watch.dir);
        if (watch.dir_wd >= 0) break;
        drop(watch.anchor_wd);  // gone again meanwhile
        continue;
      }
      const std::filesystem::path below = existing / *watch.dir.lexically_relative(existing).begin();
      watch.anchor_dir = existing;
      watch.anchor_wd = add(existing);
      watch.anchor_name = below.filename().string();
      if (watch.anchor_wd < 0 || !names_a_directory(below)) break;
      drop(watch.anchor_wd);  // made meanwhile: go on down
    }
    watch.untold = changes_from_elsewhere_go_untold(watch.dir_wd >= 0 ? watch.dir : watch.anchor_dir);
  }

  WatchSet file_watches() const {
    WatchSet set = 0;
    for (std::size_t i = 0; i < watches.size(); ++i) {
      if (watches[i].file) set |= watch_bit(static_cast<WatchId>(i));
    }
    return set;
  }

  bool lost(const FileWatch& watch) const { return watch.dir_wd < 0 && watch.anchor_wd < 0; }

  // Reads every queued inotify event and marks the watches they concern.
  void drain_inotify() {
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
      const ssize_t got = ::read(fd_of(inotify), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        note(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    for (Watch& watch : watches) {
      if (watch.file && watch.file->needs_resolving) resolve(*watch.file);
    }
  }

  void note(const inotify_event& event) {
    const std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
    // IN_Q_OVERFLOW: events were lost; any of ours may have been among them,
    // directories' comings and goings too.
    const bool overflow = (event.mask & IN_Q_OVERFLOW) != 0;
    // IN_MOVE_SELF: the watch follows the directory to its new name, where
    // the file no longer is. IN_IGNORED: the watch is gone.
    const bool dir_left = (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
    for (std::size_t i = 0; i < watches.size(); ++i) {
      if (!watches[i].file) continue;
      FileWatch& watch = *watches[i].file;
      bool concerned = overflow;
      constexpr std::uint32_t kEntryChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
      const bool counts = !watch.entry_only || (event.mask & kEntryChanges) != 0;
      if (event.wd == watch.dir_wd && ((name == watch.name && counts) || dir_left)) concerned = true;
      if (event.wd == watch.dir_wd && dir_left) watch.needs_resolving = true;
      if (event.wd == watch.anchor_wd && !name.empty() && name == watch.anchor_name) watch.needs_resolving = true;
      if (overflow) watch.needs_resolving = true;
      if (watch.needs_resolving) concerned = true;
      if (concerned) changed |= watch_bit(static_cast<WatchId>(i));
    }
    if ((event.mask & IN_IGNORED) != 0) {
      // The kernel has let the watch go; no watch of ours holds it any more.
      wd_uses.erase(event.wd);
      for (Watch& watch : watches) {
        if (!watch.file) continue;
        if (watch.file->dir_wd == event.wd) watch.file->dir_wd = -1;
        if (watch.file->anchor_wd == event.wd) watch.file->anchor_wd = -1;
      }
    }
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

Result<WatchId> LoopWaker::watch_file(const std::filesystem::path& file, FileChanges changes) {
  State& s = *state_;
  if (s.watches.size() >= kMaxWatches) return std::unexpected(make_error(std::errc::too_many_files_open, "watch_file"));
  if (!s.inotify) {
    s.inotify = own_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!s.inotify) return std::unexpected(last_os_error("inotify_init1"));
  }
  s.watches.push_back(State::Watch{State::FileWatch{}, std::nullopt});
  s.watches.back().file->entry_only = changes == FileChanges::entry;
  const auto id = static_cast<WatchId>(s.watches.size() - 1);
  (void)retarget(id, file);
  s.changed &= ~watch_bit(id);  // a new watch has nothing to tell yet
  return id;
}

Result<void> LoopWaker::retarget(WatchId id, const std::filesystem::path& file) {
  State& s = *state_;
  if (id >= s.watches.size() || !s.watches[id].file) return std::unexpected(make_error(std::errc::invalid_argument, "retarget"));
  State::FileWatch& watch = *s.watches[id].file;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(file, error);
  if (error) absolute = file;
  watch.dir = absolute.parent_path();
  watch.name = absolute.filename().string();
  s.resolve(watch);
  s.changed |= watch_bit(id);
  return {};
}

Result<WatchId> LoopWaker::watch_process(std::uint32_t pid) {
  State& s = *state_;
  if (s.watches.size() >= kMaxWatches) {
    return std::unexpected(make_error(std::errc::too_many_files_open, "watch_process"));
  }
  State::ProcessWatch watch;
  // Close-on-exec by default. (The C library's own wrapper is declared
  // without C linkage in some versions.)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
  const int error = errno;
  watch.pidfd = own_fd(pidfd);
  if (!watch.pidfd) {
    watch.ended = error == ESRCH;
    watch.refused = !watch.ended;
  }
  s.watches.push_back(State::Watch{std::nullopt, std::move(watch)});
  const auto id = static_cast<WatchId>(s.watches.size() - 1);
  if (s.watches[id].process->ended) s.changed |= watch_bit(id);
  return id;
}

bool LoopWaker::notifies(WatchId id) const {
  const State& s = *state_;
  if (id >= s.watches.size()) return false;
  const State::Watch& watch = s.watches[id];
  if (watch.process) return !watch.process->refused;
  return !s.lost(*watch.file) && !watch.file->untold;
}

void LoopWaker::wake() noexcept {
  const std::uint64_t one = 1;
  // A full counter already means "woken"; nothing else can fail here.
  while (::write(fd_of(state_->wake_event), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

WakeReasons LoopWaker::wait(std::optional<std::chrono::system_clock::time_point> deadline, milliseconds timeout,
                            WatchSet wake_on) {
  WakeReasons reasons;
  State& s = *state_;
  const auto report = [&]() -> WakeReasons& {
    reasons.changed = std::exchange(s.changed, 0);
    reasons.file_changed = (reasons.changed & wake_on & s.file_watches()) != 0;
    return reasons;
  };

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
  // on every wake-up.
  if (deadline || s.timer_armed) {
    const bool set = ::timerfd_settime(fd_of(s.timer), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
    s.timer_armed = deadline.has_value() || !set;
    // ECANCELED: the clock was set since the timer was last armed.
    if (!set && errno == ECANCELED) {
      reasons.clock_changed = true;
      return report();
    }
  }

  // What the caller's own changes have queued since the last wait (a
  // listener takes its idle marker down and puts it up again as it shows a
  // message) is read now, not by a wake-up of its own once the poll starts.
  if (!s.wd_uses.empty()) s.drain_inotify();

  // A watch whose directories all went away at an earlier wait, with none
  // above them left to tell (a parent gone too, say): look for them again.
  // Once they are back the file may be there already, which counts as its
  // change.
  for (std::size_t i = 0; i < s.watches.size(); ++i) {
    State::Watch& watch = s.watches[i];
    if (!watch.file || !s.lost(*watch.file)) continue;
    s.resolve(*watch.file);
    if (!s.lost(*watch.file)) s.changed |= watch_bit(static_cast<WatchId>(i));
  }
  if ((s.changed & wake_on) != 0) return report();

  const auto give_up = steady_clock::now() + std::max(timeout, milliseconds(0));
  std::vector<pollfd> fds;
  std::vector<WatchId> process_of_slot;
  const auto add = [&](int fd) -> int {
    if (fd < 0) return -1;
    fds.push_back(pollfd{fd, POLLIN, 0});
    return static_cast<int>(fds.size() - 1);
  };
  const int timer_slot = deadline ? add(fd_of(s.timer)) : -1;
  const int wake_slot = add(fd_of(s.wake_event));
  const int inotify_slot = add(s.wd_uses.empty() ? -1 : fd_of(s.inotify));
  const int socket_slot = add(s.socket);
  const int first_process_slot = static_cast<int>(fds.size());
  for (std::size_t i = 0; i < s.watches.size(); ++i) {
    const auto& process = s.watches[i].process;
    if (!process || process->ended || !process->pidfd) continue;
    add(fd_of(process->pidfd));
    process_of_slot.push_back(static_cast<WatchId>(i));
  }

  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(give_up - steady_clock::now());
    const int poll_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    const int ready = ::poll(fds.data(), fds.size(), poll_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // An error of the wait counts as a time-out.
      reasons.timed_out = true;
      return report();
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
    if (inotify_slot >= 0 && fds[inotify_slot].revents != 0) s.drain_inotify();
    for (std::size_t slot = first_process_slot; slot < fds.size(); ++slot) {
      if (fds[slot].revents == 0 || fds[slot].fd < 0) continue;
      const WatchId id = process_of_slot[slot - first_process_slot];
      s.watches[id].process->ended = true;
      s.changed |= watch_bit(id);
      fds[slot].fd = -1;  // readable from now on: poll skips it
    }
    if (socket_slot >= 0 && fds[socket_slot].revents != 0) {
      if ((fds[socket_slot].revents & POLLIN) != 0) {
        reasons.socket_readable = true;
      } else {
        reasons.timed_out = true;  // an error on the socket ends the wait like a time-out
        return report();
      }
    }

    if (reasons.deadline_reached || reasons.clock_changed || reasons.woken || reasons.socket_readable ||
        (s.changed & wake_on) != 0) {
      return report();
    }
    // Only files no wait is to end for changed: wait on for the time left,
    // on the watches as they are now.
    if (steady_clock::now() >= give_up) {
      reasons.timed_out = true;
      return report();
    }
  }
}

}  // namespace tandrel::platform
