/*
 * Checks the file layer against a real file system: making directories, reading and writing whole
 * files, replacing, flushing and locking. Each test works in a temporary directory of its own, so
 * no state passes between tests. The tests of lock exclusion share one pattern: hold the lock,
 * start a rival in a thread or a helper process, see that it is still waiting, then release and
 * see that it gets through.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

// Threads race to make the same five levels, so a creator that finds a level already made by
// another must count that as success.
TEST(CreateDirectories, RacingCreatorsAllSucceed) {
  testing::TempDir dir;
  const std::filesystem::path deep = dir.path() / "a" / "b" / "c" / "d" / "e";
  constexpr int kThreads = 8;
  // The threads start together at a count they spin on: std::barrier once
  // hung here under Wine, where mingw-w64's standard library waits without
  // futexes.
  std::atomic<int> arrived = 0;
  // Sized before the threads start: each writes only its own element, so the vector needs no lock
  // and never reallocates under them.
  std::vector<platform::Result<void>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++arrived;
      while (arrived < kThreads) std::this_thread::yield();
      results[i] = create_directories(deep, true);
    });
  }
  for (auto& thread : threads) thread.join();
  // The message is evaluated only when the expectation fails, so error() is not called on a
  // success.
  for (const auto& result : results) EXPECT_TRUE(result) << result.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(deep));
}

TEST(CreateDirectories, RefusesWhatIsNotADirectory) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "file", "x");
  EXPECT_EQ(create_directories(dir.path() / "file", false).error(), std::errc::not_a_directory);
  EXPECT_EQ(create_directories(dir.path() / "file" / "below", false).error(), std::errc::not_a_directory);
  EXPECT_FALSE(create_directories("", false));
  EXPECT_TRUE(create_directories(dir.path(), true));
}

TEST(Files, WriteReadRoundTrip) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "f";
  std::string bytes(200'000, '\0');  // larger than one read
  // 7 and 256 share no factor, so the bytes run through all 256 values before repeating: i = 38
  // gives 266, stored as 10, a newline. Stopping at a zero byte or translating line ends would
  // show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_file(file, bytes));
  EXPECT_EQ(read_file(file).value(), bytes);

  ASSERT_TRUE(write_file(file, "short"));  // truncates
  EXPECT_EQ(read_file(file).value(), "short");
  ASSERT_TRUE(write_file(file, ""));
  EXPECT_EQ(read_file(file).value(), "");

  EXPECT_EQ(read_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(write_file(dir.path() / "no" / "f", "x").error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(read_file(dir.path()).has_value());  // a directory (POSIX: is_a_directory; Windows: access denied)
}

TEST(Files, ReplaceAndFlush) {
  testing::TempDir dir;
  const std::filesystem::path from = dir.path() / "from";
  const std::filesystem::path to = dir.path() / "to";
  testing::write_text(from, "new");
  testing::write_text(to, "old");
  ASSERT_TRUE(replace_file(from, to));
  EXPECT_EQ(testing::read_text(to), "new");
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_EQ(replace_file(from, to).error(), std::errc::no_such_file_or_directory);

  EXPECT_TRUE(flush_file(to));
  EXPECT_EQ(flush_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(FileLock, ExcludesAnotherHolderInTheProcess) {
  testing::TempDir dir;
  const std::filesystem::path lock_path = dir.path() / "lock";
  auto held = FileLock::acquire(lock_path);
  ASSERT_TRUE(held.has_value());

  std::atomic<bool> acquired{false};
  std::thread other([&] {
    auto second = FileLock::acquire(lock_path);
    acquired = second.has_value();
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(acquired) << "a second holder got the lock while it was held";
  // Must come before the join: the thread ends only once it has the lock, so joining first would
  // hang.
  held = std::unexpected(Error{});  // releases
  other.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(std::filesystem::exists(lock_path)) << "the lock file stays";
}

// Runs in the child process; its result becomes the status that wait() returns, 0 when the lock
// was obtained.
int lock_and_exit(const std::vector<std::string>& args) {
  return FileLock::acquire(args.at(0)).has_value() ? 0 : 1;
}
const testing::HelperRegistration lock_helper("lock_and_exit", &lock_and_exit);

TEST(FileLock, ExcludesAnotherProcess) {
  testing::TempDir dir;
  const std::filesystem::path lock_path = dir.path() / "lock";
  auto held = FileLock::acquire(lock_path);
  ASSERT_TRUE(held.has_value());

  testing::HelperProcess child("lock_and_exit", {lock_path.string()});
  ASSERT_TRUE(child.started());
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(child.finished()) << "the child got the lock while it was held";
  held = std::unexpected(Error{});
  // Status 0 shows the child had been waiting for the lock, not failing to get it.
  EXPECT_EQ(child.wait(), 0);
}

TEST(FileLock, FailsWhenTheLockFileCannotBeOpened) {
  testing::TempDir dir;
  EXPECT_FALSE(FileLock::acquire(dir.path() / "missing" / "lock").has_value());
}

}  // namespace
}  // namespace tandrel::platform
