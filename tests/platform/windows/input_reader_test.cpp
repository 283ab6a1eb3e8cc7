// The reader of a server's requests on Windows, where a blocking ReadFile is
// ended from outside: standard input is an anonymous pipe that the test
// holds open.
#include "platform/input_reader.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

class PipedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ::GetStdHandle(STD_INPUT_HANDLE);
    ASSERT_TRUE(::CreatePipe(&read_end_, &write_end_, nullptr, 0));
    ASSERT_TRUE(::SetStdHandle(STD_INPUT_HANDLE, read_end_));
  }
  void TearDown() override {
    close_writer();
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
    ::CloseHandle(read_end_);
  }
  void write_text(const std::string& text) const {
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(write_end_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  }
  void close_writer() {
    if (write_end_ != nullptr) ::CloseHandle(write_end_);
    write_end_ = nullptr;
  }

  HANDLE saved_ = nullptr;
  HANDLE read_end_ = nullptr;
  HANDLE write_end_ = nullptr;
};

TEST_F(PipedInput, TheReaderGivesWhatComesThenTheEnd) {
  auto reader = StandardInputReader::open();
  ASSERT_TRUE(reader.has_value());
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
  ASSERT_TRUE(reader.has_value());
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
