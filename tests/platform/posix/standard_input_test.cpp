#include "platform/standard_input.h"

#include "platform/input_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

// Standard input replaced by a pipe for the test's life.
class PipedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ::dup(STDIN_FILENO);
    ASSERT_EQ(::pipe(pipe_), 0);
    ASSERT_EQ(::dup2(pipe_[0], STDIN_FILENO), STDIN_FILENO);
    ::close(pipe_[0]);
  }
  void TearDown() override {
    close_writer();
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  void write_text(const std::string& text) const { ASSERT_EQ(::write(pipe_[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void close_writer() {
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    pipe_[1] = -1;
  }

  int saved_ = -1;
  int pipe_[2] = {-1, -1};
};

TEST_F(PipedInput, ReadsToTheEndAtOnce) {
  write_text("{\"session_id\":\"s1\"}\n");
  close_writer();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_standard_input(5s, 1 << 20), "{\"session_id\":\"s1\"}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(PipedInput, AWriterThatNeverClosesIsLeftAtTheBound) {
  write_text("partial");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_standard_input(100ms, 1 << 20), "partial");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
}

TEST_F(PipedInput, StopsAtTheLimit) {
  write_text(std::string(10'000, 'x'));
  close_writer();
  EXPECT_EQ(read_standard_input(5s, 4096), std::string(4096, 'x'));
}

// The reader of a server's requests: what comes, as it comes, then the end.
TEST_F(PipedInput, TheReaderGivesWhatComesThenTheEnd) {
  auto reader = StandardInputReader::open();
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  char buffer[64];
  write_text("one line\n");
  const InputChunk first = reader->read(buffer);
  EXPECT_EQ(first.kind, InputChunk::Kind::data);
  EXPECT_EQ(std::string(buffer, first.size), "one line\n");
  close_writer();
  EXPECT_EQ(reader->read(buffer).kind, InputChunk::Kind::end);
}

TEST_F(PipedInput, StopEndsAReadThatWaitsAndEveryReadAfterIt) {
  auto reader = StandardInputReader::open();
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  auto waiting = std::async(std::launch::async, [&reader] {
    char buffer[64];
    return reader->read(buffer).kind;
  });
  // The writer stays open: only the stop can end this read.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  reader->stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), InputChunk::Kind::stopped);
  write_text("more\n");
  char buffer[64];
  EXPECT_EQ(reader->read(buffer).kind, InputChunk::Kind::stopped);
}

}  // namespace
}  // namespace tandrel::platform
