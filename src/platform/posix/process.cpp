#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/unique_handle.h"

namespace tandrel::platform {
namespace {

std::optional<std::uint32_t> parse_pid(std::string_view digits) {
  std::uint32_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc{} || ptr != end || digits.empty()) return std::nullopt;
  return value;
}

// The wall-clock time of a start tick (clock ticks since boot, as
// /proc/PID/stat gives it): now, less the time the boot clock has run since.
std::optional<std::chrono::system_clock::time_point> wall_time_of_start_tick(std::uint64_t ticks) {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  timespec since_boot{};
  if (ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  const std::chrono::nanoseconds boot_now =
      std::chrono::seconds(since_boot.tv_sec) + std::chrono::nanoseconds(since_boot.tv_nsec);
  const std::chrono::nanoseconds started_after_boot{
      static_cast<std::int64_t>(ticks / static_cast<std::uint64_t>(ticks_per_second)) * 1'000'000'000 +
      static_cast<std::int64_t>(ticks % static_cast<std::uint64_t>(ticks_per_second)) * 1'000'000'000 /
          ticks_per_second};
  if (started_after_boot > boot_now) return std::nullopt;
  return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(boot_now - started_after_boot);
}

// A process that has ended and waits for its parent to collect its status:
// state Z (or X, being removed) in /proc/<pid>/stat. Without /proc, none is
// known to be one.
// The one-letter state of /proc/PID/stat; none without the entry.
std::optional<char> process_state(std::uint32_t pid) {
  const auto stat = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  // The state follows the name, which may hold anything but ends at the last ")".
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

bool ended_state(char state) { return state == 'Z' || state == 'X'; }

// Signal 0 checks existence only; EPERM means it exists but is not ours.
bool takes_signals(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Reads one /proc/PID entry. /proc/PID/stat is "pid (comm) state ppid ...",
// with the start tick as field 22; comm may itself hold spaces and
// parentheses, so the fields after it are found from the last ")". state,
// when given, receives the one-letter state.
std::optional<ProcessEntry> read_process(std::uint32_t pid, char* state = nullptr) {
  const std::filesystem::path dir = std::filesystem::path("/proc") / std::to_string(pid);
  const auto stat = read_file(dir / "stat");
  if (!stat) return std::nullopt;
  const std::size_t open = stat->find('(');
  const std::size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;

  // After ")": a space, the one-letter state, a space, then the parent id.
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  if (state != nullptr) *state = rest[1];
  rest.remove_prefix(3);
  const std::optional<std::uint32_t> parent = parse_pid(rest.substr(0, rest.find(' ')));
  if (!parent) return std::nullopt;

  ProcessEntry entry{pid, *parent, stat->substr(open + 1, close - open - 1), std::nullopt};
  // The parent id is field 4; the start tick is 18 fields further.
  for (int field = 4; field < 22 && !rest.empty(); ++field) {
    const std::size_t space = rest.find(' ');
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  std::uint64_t ticks = 0;
  const std::string_view tick_text = rest.substr(0, rest.find(' '));
  const auto [end, parse_error] = std::from_chars(tick_text.data(), tick_text.data() + tick_text.size(), ticks);
  if (!tick_text.empty() && parse_error == std::errc{} && end == tick_text.data() + tick_text.size()) {
    entry.started = wall_time_of_start_tick(ticks);
  }
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink(dir / "exe", error);
  if (!error && executable.has_filename()) entry.image_name = executable.filename().string();
  return entry;
}

// argv and envp arrays for posix_spawn over owned strings.
class CStringArray {
 public:
  explicit CStringArray(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }
  bool holds_nul() const {
    return std::ranges::any_of(texts_, [](const std::string& t) { return t.find('\0') != std::string::npos; });
  }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

CStringArray argument_vector(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), args.begin(), args.end());
  return CStringArray(std::move(texts));
}

CStringArray environment_vector(const EnvironmentList& given) {
  const EnvironmentList& list = given.empty() ? environment() : given;
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const auto& [name, value] : list) texts.push_back(name + "=" + value);
  return CStringArray(std::move(texts));
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Attributes shared by every child: an empty signal mask, whatever mask the
// spawning thread runs with.
class SpawnAttributes {
 public:
  // own_session: the child starts a session of its own (setsid).
  explicit SpawnAttributes(bool own_session = false) {
    ::posix_spawnattr_init(&attributes_);
    sigset_t empty;
    sigemptyset(&empty);
    ::posix_spawnattr_setsigmask(&attributes_, &empty);
    ::posix_spawnattr_setflags(&attributes_,
                               static_cast<short>(POSIX_SPAWN_SETSIGMASK | (own_session ? POSIX_SPAWN_SETSID : 0)));
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The one decoder of a wait status: the exit code, or 128 + the signal
// number, as shells report it.
int exit_status_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

// Blocks until the child ends; its exit status.
Result<int> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return exit_status_of(status);
    if (errno != EINTR) return std::unexpected(last_os_error("waitpid failed"));
  }
}

// Adds the file action that sets up one standard stream of the child.
void add_stream_target(posix_spawn_file_actions_t* actions, int fd, const StreamTarget& target) {
  switch (target.kind) {
    case StreamTarget::Kind::inherit:
      // Duplicating a descriptor onto itself clears its close-on-exec flag in
      // the child; a closed standard descriptor stays closed.
      if (::fcntl(fd, F_GETFD) >= 0) ::posix_spawn_file_actions_adddup2(actions, fd, fd);
      return;
    case StreamTarget::Kind::null_device:
      ::posix_spawn_file_actions_addopen(actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
      return;
    case StreamTarget::Kind::file:
      ::posix_spawn_file_actions_addopen(actions, fd, target.file.c_str(),
                                         fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
      return;
  }
}

// The program a bare name stands for on the search path; empty entries are
// skipped rather than taken as the working directory.
std::optional<std::string> find_on_search_path(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const std::string search_path = get_env("PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    if (end > start) {
      const std::string candidate = search_path.substr(start, end - start) + "/" + program;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Appends whatever the non-blocking descriptor holds now. False at end of
// file or on an error other than "nothing yet".
bool read_available(int fd, std::string& output) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t parent_pid() { return static_cast<std::uint32_t>(::getppid()); }

std::optional<std::size_t> open_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// The /proc entry is looked at first, the signal only without one: a
// process that has ended is a zombie there, or has no entry once its parent
// collected it. The other way round, a process collected between the two
// looks read as running (its signal taken, its entry gone), and a listener
// that looked once its client had ended ran on for good.
bool process_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  if (const std::optional<char> state = process_state(pid)) return !ended_state(*state);
  // No entry: gone, or a /proc that does not show it to us.
  return takes_signals(pid);
}

std::optional<RunningProcess> running_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  char state = 0;
  std::optional<ProcessEntry> entry = read_process(pid, &state);
  // Without its /proc entry a process that takes signals runs all the same.
  if (!entry) return takes_signals(pid) ? std::optional(RunningProcess{}) : std::nullopt;
  if (ended_state(state)) return std::nullopt;
  return RunningProcess{entry->started, std::move(entry->image_name)};
}

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::optional<ProcessEntry> entry = read_process(pid);
  return entry ? entry->started : std::nullopt;
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::optional<ProcessEntry> entry = read_process(pid);
  if (!entry) return std::nullopt;
  return std::move(entry->image_name);
}

// One readlink call (the poll loop asks on every iteration); a link longer
// than the buffer is read again with a larger one.
Result<std::filesystem::path> current_executable_path() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t got = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(last_os_error("read /proc/self/exe"));
    if (static_cast<std::size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(got));
      return std::filesystem::path(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::vector<ProcessEntry>> process_table() {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc", error);
  if (error) return std::unexpected(Error{error, "list /proc"});
  std::vector<ProcessEntry> table;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::optional<std::uint32_t> pid = parse_pid(it->path().filename().native());
    if (!pid) continue;
    if (std::optional<ProcessEntry> entry = read_process(*pid)) table.push_back(std::move(*entry));
  }
  return table;
}

Result<std::vector<ProcessEntry>> process_lineage(std::uint32_t pid, std::size_t most) {
  std::vector<ProcessEntry> lineage;
  std::set<std::uint32_t> seen;
  while (lineage.size() < most && pid != 0 && seen.insert(pid).second) {
    std::optional<ProcessEntry> entry = read_process(pid);
    if (!entry) break;
    pid = entry->parent_pid;
    lineage.push_back(std::move(*entry));
  }
  if (lineage.empty()) return std::unexpected(make_error(std::errc::no_such_process, "read /proc"));
  return lineage;
}

namespace {

Result<pid_t> start_child(const SpawnRequest& request, bool own_session) {
  const CStringArray argv = argument_vector(request.program.string(), request.args);
  const CStringArray envp = environment_vector(request.env);
  if (argv.holds_nul() || envp.holds_nul()) {
    return std::unexpected(make_error(Errc::malformed, "argument or environment holds a NUL byte"));
  }

  FileActions actions;
  add_stream_target(actions.get(), 0, request.input);
  add_stream_target(actions.get(), 1, request.output);
  add_stream_target(actions.get(), 2, request.error);
  if (!request.working_dir.empty()) ::posix_spawn_file_actions_addchdir_np(actions.get(), request.working_dir.c_str());
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  const SpawnAttributes attributes(own_session);

  pid_t pid = 0;
  const int result =
      ::posix_spawn(&pid, request.program.c_str(), actions.get(), attributes.get(), argv.get(), envp.get());
  if (result != 0) return std::unexpected(os_error(result, "posix_spawn failed (err=" + std::to_string(result) + ")"));
  return pid;
}

}  // namespace

Result<ChildProcess> spawn(const SpawnRequest& request) {
  TRY_VALUE(pid, start_child(request, false));
  return ChildProcess(static_cast<std::uint32_t>(pid));
}

Result<std::uint32_t> start_apart(const SpawnRequest& request) {
  TRY_VALUE(pid, start_child(request, true));
  // Once it ends, whoever outlives us reaps it (init, when we have ended).
  return static_cast<std::uint32_t>(pid);
}

Result<int> ChildProcess::wait() {
  if (status_) return *status_;
  Result<int> status = wait_for(static_cast<pid_t>(pid_));
  if (status) status_ = *status;
  return status;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (status_) return status_;
  int raw = 0;
  for (;;) {
    const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG);
    if (done == static_cast<pid_t>(pid_)) {
      status_ = exit_status_of(raw);
      return status_;
    }
    if (done == 0) return std::optional<int>();
    if (errno != EINTR) return std::unexpected(last_os_error("waitpid failed"));
  }
}

Result<void> ChildProcess::send_signal(int signal) const {
  if (pid_ == 0 || status_) return {};
  if (::kill(static_cast<pid_t>(pid_), signal) != 0) return std::unexpected(last_os_error("kill"));
  return {};
}

void ChildProcess::kill_and_reap() {
  if (pid_ == 0 || status_) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  (void)wait();
}

Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const EnvironmentList& env) {
  Result<ChildProcess> child = spawn(SpawnRequest{program, args, env, {}, {}, {}, {}});
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds time_limit) {
  const std::optional<std::string> path = find_on_search_path(program);
  if (!path) return std::unexpected(make_error(Errc::not_found, program));
  const CStringArray argv = argument_vector(*path, args);
  const CStringArray envp = environment_vector({});
  if (argv.holds_nul() || envp.holds_nul()) {
    return std::unexpected(make_error(Errc::malformed, "argument or environment holds a NUL byte"));
  }

  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(last_os_error("pipe2"));
  const UniqueHandle read_handle(pipe_ends[0]);
  UniqueHandle write_handle(pipe_ends[1]);
  const int read_end = pipe_ends[0];

  FileActions actions;
  // The pipe goes to standard output before 0 and 2 are reopened, in case the
  // pipe itself landed on one of them.
  ::posix_spawn_file_actions_adddup2(actions.get(), pipe_ends[1], 1);
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  const SpawnAttributes attributes;

  pid_t pid = 0;
  const int result = ::posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.get(), envp.get());
  (void)write_handle.close();
  if (result != 0) {
    return std::unexpected(os_error(result, "posix_spawn failed (err=" + std::to_string(result) + ")"));
  }
  ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + time_limit;
  std::string output;
  bool pipe_open = true;
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      // Everything the child wrote is in the pipe by now; a descendant that
      // still holds the pipe is not waited for.
      if (pipe_open) read_available(read_end, output);
      return CapturedRun{exit_status_of(status), std::move(output)};
    }
    if (waited < 0 && errno != EINTR) return std::unexpected(last_os_error("waitpid failed"));
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      ::kill(pid, SIGKILL);
      (void)wait_for(pid);
      return std::unexpected(make_error(std::errc::timed_out, program));
    }
    // Exit is noticed by polling; the slice bounds how late.
    const int slice_ms = static_cast<int>(std::min<long long>(remaining.count(), 5));
    if (pipe_open) {
      pollfd request{read_end, POLLIN, 0};
      if (::poll(&request, 1, slice_ms) > 0) pipe_open = read_available(read_end, output);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice_ms));
    }
  }
}

}  // namespace tandrel::platform
