// The POSIX side of child processes: signals, descriptors, the kernel's
// process table text, and programs that the shell runs.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/temp_dir.h"

namespace tandrel::platform {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Points our standard output at a file (close-on-exec set on it, which a
// child must not be bothered by) and restores it on destruction.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::filesystem::path& file) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    ::fcntl(1, F_SETFD, FD_CLOEXEC);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A child that has ended, and whose status we have not collected yet (a
// zombie), still answers kill(pid, 0) but runs no more.
TEST(ProcessAlive, AnEndedChildNotYetCollectedIsNotAlive) {
  EXPECT_TRUE(process_alive(current_pid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_alive(static_cast<std::uint32_t>(child)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(child)));
  EXPECT_EQ(::kill(child, 0), 0);  // not collected: still in the table
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(child)));
}

TEST(ProcessTable, ListsOurselvesWithParentAndImageName) {
  const auto table = process_table();
  ASSERT_TRUE(table.has_value());
  const auto own = std::ranges::find(*table, current_pid(), &ProcessEntry::pid);
  ASSERT_NE(own, table->end());
  EXPECT_EQ(own->parent_pid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(own->image_name, current_executable_path()->filename().string());
}

TEST(ProcessTable, ReadsChildWhoseNameHoldsSpacesAndParentheses) {
  // The kernel's stat line carries the name in parentheses; a name with ") ("
  // in it must not shift the parent id.
  TempDir dir;
  const auto program = dir.path() / "we ird) (x";
  std::filesystem::copy_file("/bin/sleep", program);
  std::thread child([&] { (void)spawn_and_wait(program, {"10"}, {}); });

  std::optional<ProcessEntry> found;
  for (int attempt = 0; attempt < 200 && !found; ++attempt) {
    const auto table = process_table();
    for (const ProcessEntry& entry : table.value()) {
      if (entry.image_name == "we ird) (x") found = entry;
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (found) ::kill(static_cast<pid_t>(found->pid), SIGKILL);
  child.join();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->parent_pid, current_pid());
}

TEST(SpawnAndWait, PassesOnSignalsWhateverOurMask) {
  // SIGTERM blocked here must not stay blocked in the child.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &term, &previous);

  struct Case {
    std::string script;
    int status;
  };
  const Case cases[] = {
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", c.script}, {}), c.status) << c.script;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(SpawnAndWait, OnlyStandardDescriptorsReachTheChild) {
  TempDir dir;
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int extra = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(extra, 0);
  ASSERT_EQ(::dup2(extra, 9), 9);
  ::close(extra);

  const auto out = dir.path() / "out";
  {
    StdoutToFile redirect(out);
    ASSERT_EQ(spawn_and_wait("/bin/sh", {"-c", "if [ -e /proc/self/fd/9 ]; then echo leaked; else echo clean; fi"}, {}),
              0);
  }
  ::close(9);
  EXPECT_EQ(read_text(out), "clean\n");
}

TEST(SpawnAndWait, MissingProgramFailureNamesPosixSpawn) {
  const auto result = spawn_and_wait("/nonexistent/program", {}, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(result.error().context, "posix_spawn failed (err=2)");
}

TEST(RunCaptured, InputIsEmptyWhileOursNeverEnds) {
  // Our standard input is a pipe nobody closes: cat would wait on it forever.
  int never_ending[2];
  ASSERT_EQ(::pipe2(never_ending, O_CLOEXEC), 0);
  const int saved_stdin = ::dup(0);
  ::dup2(never_ending[0], 0);

  const auto run = run_captured("sh", {"-c", "cat; printf out; printf err >&2; exit 3"}, std::chrono::seconds(3));
  ::dup2(saved_stdin, 0);
  for (const int fd : {saved_stdin, never_ending[0], never_ending[1]}) ::close(fd);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_status, 3);
  EXPECT_EQ(run->output, "out");
}

// Not found, found but not startable and timed out are told apart.
TEST(RunCaptured, ProgramNotOnSearchPathOrNotStartableIsAnError) {
  TempDir dir;
  write_text(dir.path() / "not-a-program", "\x01\x02 no known format");
  std::filesystem::permissions(dir.path() / "not-a-program", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", dir.path().string());
  const auto missing = run_captured("sh", {"-c", "true"}, std::chrono::seconds(10));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Errc::not_found);
  const auto unstartable = run_captured("not-a-program", {}, std::chrono::seconds(10));
  ASSERT_FALSE(unstartable.has_value());
  EXPECT_EQ(unstartable.error(), std::errc::executable_format_error) << unstartable.error().message();
  EXPECT_TRUE(run_captured("/bin/sh", {"-c", "true"}, std::chrono::seconds(10)).has_value());
}

// A child started apart leads a session of its own, and nobody ends it
// when its starter's handle goes (there is none).
TEST(StartApart, TheChildLeadsASessionOfItsOwnAndIsLetGo) {
  const auto pid = start_apart(SpawnRequest{current_executable_path().value(), {"--helper", "sleep_seconds", "10"},
                                            {}, {}, {}, {}, {}});
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  EXPECT_NE(::getsid(static_cast<pid_t>(*pid)), ::getsid(0));
  EXPECT_EQ(::getsid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid));
  EXPECT_TRUE(process_alive(*pid));
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);
}

}  // namespace
}  // namespace tandrel::platform
