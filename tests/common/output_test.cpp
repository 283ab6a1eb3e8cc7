#include "common/base/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tandrel {
namespace {

constexpr int kThreads = 6;
constexpr int kLinesPerThread = 40;
constexpr std::size_t kLineLength = 20'000;  // far above a pipe's atomic write size

// Every thread writes lines made of its own letter, alternating streams.
void write_lines_from_threads() {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string line = std::string(kLineLength, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLinesPerThread; ++i) {
        if (i % 2 == 0) {
          write_out(line);
        } else {
          write_err(line);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Checks that the text is whole lines, each of one letter and full length.
void expect_whole_lines(const std::string& text, int expected_lines) {
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.size(), kLineLength) << "line " << count;
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << count << " is mixed";
  }
  EXPECT_EQ(count, expected_lines);
}

TEST(Output, CapturedLinesFromManyThreadsStayWhole) {
  ScopedOutputCapture capture;
  write_lines_from_threads();
  expect_whole_lines(capture.out(), kThreads * kLinesPerThread / 2);
  expect_whole_lines(capture.err(), kThreads * kLinesPerThread / 2);
}

// The real sink, with standard output and standard error both sent to one
// file as a shell's 2>&1 would: lines of the two streams must not interleave.
TEST(Output, StandardStreamsLinesFromManyThreadsStayWhole) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "streams";
  std::fflush(stdout);
  std::fflush(stderr);
  const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(target, 0);
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  ::dup2(target, STDOUT_FILENO);
  ::dup2(target, STDERR_FILENO);

  write_lines_from_threads();

  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  ::close(target);
  expect_whole_lines(testing::read_text(file), kThreads * kLinesPerThread);
}

}  // namespace
}  // namespace tandrel
