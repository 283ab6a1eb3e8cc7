// Child processes and the process table, driven through this test binary's
// own helpers so that every case runs alike on each OS.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;

int exit_with(const std::vector<std::string>& args) { return std::stoi(args.at(0)); }
const testing::HelperRegistration exit_with_helper("exit_with", &exit_with);

// Writes the arguments after the file's name to it, each followed by "|".
int write_args(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 1; i < args.size(); ++i) text += args[i] + "|";
  return write_file(path_from_utf8(args.at(0)), text) ? 0 : 1;
}
const testing::HelperRegistration write_args_helper("write_args", &write_args);

// Writes its environment to the file, one NAME=VALUE line each.
int write_env(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& [name, value] : environment()) text += name + "=" + value + "\n";
  return write_file(path_from_utf8(args.at(0)), text) ? 0 : 1;
}
const testing::HelperRegistration write_env_helper("write_env", &write_env);

// Reads its input to the end, then writes how much came and COUNT bytes "x"
// to standard output and "err" to standard error, and exits with STATUS.
int read_then_print(const std::vector<std::string>& args) {
  std::size_t taken = 0;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) taken += n;
  const std::string out = std::to_string(taken) + " in;" + std::string(std::stoul(args.at(0)), 'x');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputs("err", stderr);
  std::fflush(stdout);
  return std::stoi(args.at(1));
}
const testing::HelperRegistration read_then_print_helper("read_then_print", &read_then_print);

int sleep_seconds(const std::vector<std::string>& args) {
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(args.at(0))));
  return 0;
}
const testing::HelperRegistration sleep_helper("sleep_seconds", &sleep_seconds);

std::filesystem::path self() { return current_executable_path().value(); }

std::vector<std::string> helper(const std::string& name, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"--helper", name});
  return args;
}

// A process's lineage is its row and its ancestors' rows as the whole table
// has them, nearest first, as far as asked.
TEST(ProcessLineage, IsTheProcessAndItsAncestorsAsTheTableHasThem) {
  auto child = spawn(SpawnRequest{self(), helper("sleep_seconds", {"10"}), {}, {}, {}, {}, {}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const auto lineage = process_lineage(child->pid(), 3);
  const auto table = process_table();
  ASSERT_TRUE(lineage.has_value() && table.has_value());
  ASSERT_GE(lineage->size(), 2u);
  EXPECT_LE(lineage->size(), 3u);
  EXPECT_EQ((*lineage)[0].pid, child->pid());
  EXPECT_EQ((*lineage)[1].pid, current_pid());
  for (std::size_t i = 0; i < lineage->size(); ++i) {
    const auto row = std::ranges::find(*table, (*lineage)[i].pid, &ProcessEntry::pid);
    ASSERT_NE(row, table->end());
    EXPECT_EQ((*lineage)[i].parent_pid, row->parent_pid);
    EXPECT_EQ((*lineage)[i].image_name, row->image_name);
    if (i + 1 < lineage->size()) {
      EXPECT_EQ((*lineage)[i + 1].pid, row->parent_pid);
    }
  }
  EXPECT_EQ(process_lineage(child->pid(), 1)->size(), 1u);
  child->kill_and_reap();
}

// A child's row, its start time (what tells it from a later process under
// the same id) and its image name; none of them once it has ended.
TEST(ProcessTable, ListsAChildWithItsParentStartAndImageName) {
  const auto before = std::chrono::system_clock::now();
  // Long enough to be looked at, short enough that a killed child that
  // lingers under Wine does not hold the test's output open for long.
  auto child = spawn(SpawnRequest{self(), helper("sleep_seconds", {"10"}), {}, {}, {}, {}, {}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const auto after = std::chrono::system_clock::now();
  const auto table = process_table();
  ASSERT_TRUE(table.has_value());
  const auto entry = std::ranges::find(*table, child->pid(), &ProcessEntry::pid);
  ASSERT_NE(entry, table->end());
  EXPECT_EQ(entry->parent_pid, current_pid());
  EXPECT_EQ(entry->image_name, self().filename().string());
  ASSERT_TRUE(entry->started.has_value());
  // Linux counts in 10 ms ticks from a boot time worked out afresh.
  EXPECT_GE(*entry->started, before - 1s);
  EXPECT_LE(*entry->started, after + 1s);
  const auto started = process_start_time(child->pid());
  ASSERT_TRUE(started.has_value());
  EXPECT_LT(std::chrono::abs(*started - *entry->started), 1s);
  EXPECT_EQ(process_image_name(child->pid()), self().filename().string());
  EXPECT_TRUE(process_alive(child->pid()));

  const std::uint32_t pid = child->pid();
  child->kill_and_reap();
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(process_start_time(pid), std::nullopt);
  EXPECT_EQ(process_image_name(pid), std::nullopt);
}

TEST(SpawnAndWait, PassesOnExitStatus) {
  for (const int status : {0, 7, 255}) {
    EXPECT_EQ(spawn_and_wait(self(), helper("exit_with", {std::to_string(status)}), {}), status);
  }
}

TEST(SpawnAndWait, ArgumentsArriveUnchanged) {
  TempDir dir;
  const auto out = dir.path() / "args";
  const std::vector<std::string> args = {R"(say "hi")", "two  spaces", R"(trail\)", "", R"(\\")", "*", "ünï €"};
  std::vector<std::string> words{path_to_utf8(out)};
  words.insert(words.end(), args.begin(), args.end());
  ASSERT_EQ(spawn_and_wait(self(), helper("write_args", words), {}), 0);
  EXPECT_EQ(read_text(out), R"(say "hi"|two  spaces|trail\||\\"|*|ünï €|)");
}

// The child sees the given variables, in their order, and none of ours.
TEST(SpawnAndWait, GivenEnvironmentArrivesAlone) {
  TempDir dir;
  ScopedEnv ours("VESK_SPAWN_TEST_OURS", "not given");
  const auto out = dir.path() / "env";
  ASSERT_EQ(spawn_and_wait(self(), helper("write_env", {path_to_utf8(out)}),
                           {{"ZETA", "1"}, {"alpha", "two words"}, {"EMPTY", ""}}),
            0);
  const std::string env = read_text(out);
  EXPECT_NE(env.find("ZETA=1\nalpha=two words\nEMPTY=\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("VESK_SPAWN_TEST_OURS"), std::string::npos) << env;
}

TEST(SpawnAndWait, EmptyEnvironmentInheritsOurs) {
  TempDir dir;
  ScopedEnv mark("VESK_SPAWN_TEST_MARK", "inherited");
  const auto out = dir.path() / "env";
  ASSERT_EQ(spawn_and_wait(self(), helper("write_env", {path_to_utf8(out)}), {}), 0);
  EXPECT_NE(read_text(out).find("VESK_SPAWN_TEST_MARK=inherited\n"), std::string::npos);
}

TEST(SpawnAndWait, MissingProgramIsAnError) {
  TempDir dir;
  const auto result = spawn_and_wait(dir.path() / "nonexistent", {}, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(result.error().context.ends_with(" failed (err=2)")) << result.error().context;
}

// The child's input is empty, its error discarded, its output taken whole,
// even when it is larger than a pipe holds.
TEST(RunCaptured, CapturesOutputOnlyWithEmptyInput) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{300'000}}) {
    const auto run = run_captured(path_to_utf8(self()), helper("read_then_print", {std::to_string(size), "3"}), 20s);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->exit_status, 3);
    EXPECT_EQ(run->output, "0 in;" + std::string(size, 'x'));
  }
}

TEST(RunCaptured, ChildOverTimeIsKilledAndCountsAsFailed) {
  const auto start = std::chrono::steady_clock::now();
  // A short sleep: under Wine a killed child was seen to keep the test's
  // output open past its run, so its sleep bounds how long that can last.
  const auto run = run_captured(path_to_utf8(self()), helper("sleep_seconds", {"5"}), 300ms);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), std::errc::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunCaptured, ProgramNotOnTheSearchPathIsNotFound) {
  TempDir dir;
  ScopedEnv path("PATH", path_to_utf8(dir.path()));
  const auto missing = run_captured("vesk-no-such-program", {}, 10s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Errc::not_found);
}

}  // namespace
}  // namespace tandrel::platform
