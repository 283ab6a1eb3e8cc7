// Processes: our own id and executable, liveness of others, the process
// table, and child processes started without a shell.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/reset_on_move.h"
#include "platform/unique_handle.h"

namespace tandrel::platform {

std::uint32_t current_pid();

// The id of the process that started this one, as the system tells it now;
// 0 when it does not. On POSIX a parent that has ended is replaced by the
// process that adopted this one (init, or a subreaper); on Windows the id
// is the one recorded at start, which a later process may have taken.
std::uint32_t parent_pid();

// Whether a process with this id runs. Id 0 and ids of no process are not
// alive, nor is a process that has ended: on POSIX one whose parent has not
// collected its status yet (a zombie) is not alive either, as on Windows. On
// POSIX a process we may not signal runs all the same; on Windows a process
// counts only when it can be opened for a limited query (a process of another
// user, or of a service, that refuses it does not).
bool process_alive(std::uint32_t pid);

// When the process with this id started, on the wall clock; nullopt when no
// such process exists or the system does not tell. Process ids are reused
// (on Windows within minutes), so this is what tells a recorded process from
// a later one under the same id. On Linux it is worked out from the kernel's
// start tick, to within about 10 ms, and follows the wall clock's changes
// since; on Windows it is the creation time the system keeps.
std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid);

// The image name of the process with this id, as ProcessEntry has it;
// nullopt when it cannot be read (no such process, or one we may not ask).
std::optional<std::string> process_image_name(std::uint32_t pid);

// What process_alive, process_start_time and process_image_name tell of one
// process, asked together: nullopt when it is not alive, else when it
// started and its image name, each absent where the system does not tell.
// Cheaper than the three questions one by one (on Linux one read of its
// /proc entry instead of three).
struct RunningProcess {
  std::optional<std::chrono::system_clock::time_point> started;
  std::optional<std::string> image_name;
};
std::optional<RunningProcess> running_process(std::uint32_t pid);

// How many descriptors this process may hold open at once (its soft
// limit), when the system limits them per process; nullopt when it does not.
std::optional<std::size_t> open_descriptor_limit();

// The path of the running executable, when the system tells it.
Result<std::filesystem::path> current_executable_path();

// One row of the process table. The image name is the file name of the
// process's executable without directory, or, when that cannot be read (a
// process of another user, a kernel thread), the short name the kernel keeps
// for it. It is raw bytes and may be invalid UTF-8.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string image_name;
  // As process_start_time; absent where the system does not tell.
  std::optional<std::chrono::system_clock::time_point> started = std::nullopt;
};

// A snapshot of all processes, in no particular order. Processes that end
// while the table is read are left out. An error when the table itself cannot
// be read.
Result<std::vector<ProcessEntry>> process_table();

// The process with this id and its ancestors, nearest first (the process,
// its parent, the parent's parent ...), at most most entries: what
// process_table would give of them, read without listing every process
// where the system allows. Ends at a parent id of 0, an id seen before, or
// a process that cannot be read (it ended, say). An error when nothing can
// be read at all.
Result<std::vector<ProcessEntry>> process_lineage(std::uint32_t pid, std::size_t most);

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// Where a child's standard stream goes: ours, the null device, or a file
// (created or truncated for output, read for input).
struct StreamTarget {
  enum class Kind { inherit, null_device, file };
  Kind kind = Kind::inherit;
  std::filesystem::path file;

  static StreamTarget inherit() { return {}; }
  static StreamTarget null_device() { return {Kind::null_device, {}}; }
  static StreamTarget to_file(std::filesystem::path path) { return {Kind::file, std::move(path)}; }
};

// What to start: program (a path, not searched for) with args, without a
// shell. The child gets exactly env as its environment, or a copy of ours when
// env is empty, and runs in working_dir, or ours when that is empty. Only its
// three standard streams reach it; every other descriptor is closed in the
// child, and its signal mask is empty.
struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  EnvironmentList env;
  std::filesystem::path working_dir;
  StreamTarget input;
  StreamTarget output;
  StreamTarget error;
};

// A started child process. Exit statuses are as shells report them: the exit
// code, or 128 + the signal number for a child ended by a signal. Destroying
// a child that was not waited for kills and reaps it.
class ChildProcess {
 public:
  std::uint32_t pid() const { return pid_; }

  // Blocks until the child ends; its exit status.
  Result<int> wait();
  // The exit status when the child has ended, nullopt while it runs.
  Result<std::optional<int>> try_wait();
  // Sends a signal (a POSIX signal number) unless the child was reaped.
  // Windows has no signals: there the child is ended at once with exit
  // status 128 + signal.
  Result<void> send_signal(int signal) const;
  // Ends the child at once and reaps it.
  void kill_and_reap();

  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill_and_reap(); }

 private:
  friend Result<ChildProcess> spawn(const SpawnRequest& request);
  explicit ChildProcess(std::uint32_t pid, UniqueHandle handle = {}) : pid_(pid), handle_(std::move(handle)) {}
  ResetOnMove<std::uint32_t> pid_;  // 0 once moved from
  std::optional<int> status_;
  // The process handle where the system identifies a child by one (Windows:
  // it also keeps the id from being reused); unused on POSIX.
  UniqueHandle handle_;
};

// Starts a child. Errors: Errc::malformed when an argument or environment
// text holds a NUL byte, the system's code when a stream target cannot be
// opened or the child cannot be started. A start that fails carries the whole
// failure text as its context, the code in decimal: "posix_spawn failed
// (err=N)" on POSIX, "CreateProcessW failed (err=N)" on Windows.
Result<ChildProcess> spawn(const SpawnRequest& request);

// Starts a child as spawn does, apart from us: in a session of its own
// (POSIX: setsid; Windows: a process group of its own, with no console), so
// that neither our terminal's signals nor our process group's end reach it,
// and let go: nobody waits for it or ends it. For a service that outlives
// its starter (the plugin's hook starting the bridge to other machines).
// Returns its process id; errors as for spawn.
Result<std::uint32_t> start_apart(const SpawnRequest& request);

// Starts program with args and env as spawn does, with our standard streams,
// and waits until it ends; its exit status. Errors as for spawn, and
// "waitpid failed" when the wait fails. On Windows the child is also taken
// out of our job when the job allows it, only the standard handles are
// inherited (none at all when we have none), a process without a console
// starts the child without a console window, an exit code of 259
// (STILL_ACTIVE) is returned as -1, and the
// failures of preparing the start have the contexts
// "InitializeProcThreadAttributeList size probe failed",
// "InitializeProcThreadAttributeList init failed" and
// "UpdateProcThreadAttribute failed".
Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const EnvironmentList& env);

struct CapturedRun {
  int exit_status = 0;  // as for spawn_and_wait
  std::string output;   // the whole standard output
};

// Runs a program found on the search path (PATH; a name with a "/" is used as
// it stands) with args, without a shell, in our working directory and
// environment. Standard input is empty, standard error is discarded and
// standard output is captured whole. A child still running after time_limit
// is killed and reaped. Errors: Errc::not_found when the program is not on the
// search path, the system's code when it could not be started, and
// std::errc::timed_out when it ran out of time.
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds time_limit);

}  // namespace tandrel::platform
