// Processes: our own id and executable, liveness of others, the process
// table, and child processes started without a shell.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::platform {

std::uint32_t current_pid();

// Whether a process with this id exists (even one we may not signal). Id 0 and
// ids of no process are not alive.
bool process_alive(std::uint32_t pid);

// The path of the running executable, when the system tells it.
std::optional<std::filesystem::path> current_executable_path();

// One row of the process table. The image name is the file name of the
// process's executable without directory, or, when that cannot be read (a
// process of another user, a kernel thread), the short name the kernel keeps
// for it. It is raw bytes and may be invalid UTF-8.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string image_name;
};

// A snapshot of all processes, in no particular order. Processes that end
// while the table is read are left out. nullopt when the table itself cannot
// be read.
std::optional<std::vector<ProcessEntry>> process_table();

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// Runs program (a path, not searched for) with args, without a shell, in our
// working directory, and waits until it ends. The child gets exactly env as
// its environment, or a copy of ours when env is empty. Only our standard
// input, output and error reach it; every other descriptor is closed in the
// child, and its signal mask is empty. Returns the exit status, or 128 + the
// signal number for a child ended by a signal (as shells report it); an error
// text when the child cannot be started.
std::expected<int, std::string> spawn_and_wait(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const EnvironmentList& env);

struct CapturedRun {
  int exit_status = 0;  // as for spawn_and_wait
  std::string output;   // the whole standard output
};

// Runs a program found on the search path (PATH; a name with a "/" is used as
// it stands) with args, without a shell, in our working directory and
// environment. Standard input is empty, standard error is discarded and
// standard output is captured whole. A child still running after time_limit
// is killed and reaped. nullopt when the program cannot be found or started,
// or when it ran out of time.
std::optional<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds time_limit);

}  // namespace tandrel::platform
