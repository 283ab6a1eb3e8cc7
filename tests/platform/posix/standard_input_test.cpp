#include "platform/standard_input.h"

#include "platform/input_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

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
    // The -1 marks the writer as closed, so TearDown can call this again after a test already has.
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
  // Below the 5 s bound, so the end of input ended the read.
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
  // Small enough for a pipe's usual buffer, so the write returns though nobody reads yet.
  write_text(std::string(10'000, 'x'));
  close_writer();
  EXPECT_EQ(read_standard_input(5s, 4096), std::string(4096, 'x'));
}

// More than fits in one of the blocks it is read into, from a writer that
// writes it in pieces: whole, in order.
TEST_F(PipedInput, ReadsALongInputWhole) {
  std::string text(3 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  std::thread writer([&] {
    for (std::size_t at = 0; at < text.size(); at += 100'000) write_text(text.substr(at, 100'000));
    close_writer();
  });
  const std::string read = read_standard_input(20s, 16 << 20);
  writer.join();
  EXPECT_TRUE(read == text) << read.size() << " of " << text.size() << " bytes";
}

// A file given as standard input (vesk send web - < notes.txt) tells its
// size; it is read whole and stops at the limit as a pipe does.
TEST(FileInput, IsReadWholeAndStopsAtTheLimit) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("vesk-input-" + std::to_string(::getpid()));
  const std::string text(2 * 1024 * 1024 + 7, 'f');
  std::FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  const int saved = ::dup(STDIN_FILENO);
  for (const std::size_t limit : {std::size_t{16 << 20}, std::size_t{1 << 20}}) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
    ::close(fd);
    const std::string read = read_standard_input(5s, limit);
    EXPECT_TRUE(read == text.substr(0, limit)) << read.size() << " bytes, limit " << limit;
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  std::filesystem::remove(file);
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
