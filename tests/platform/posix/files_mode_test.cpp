// The POSIX side of files: the permission bits of what the layer creates.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace tandrel::platform {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Directories made private, whatever the umask; an existing one keeps its
// mode.
TEST(CreateDirectories, NewOnesArePrivateAndExistingOnesKeepTheirMode) {
  testing::TempDir dir;
  const std::filesystem::path deep = dir.path() / "a" / "b";
  const mode_t previous = ::umask(000);
  ASSERT_TRUE(create_directories(deep, true));
  ::umask(previous);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  ::chmod(dir.path().c_str(), 0751);
  EXPECT_TRUE(create_directories(dir.path(), true));
  EXPECT_EQ(mode_of(dir.path()), 0751u);
  EXPECT_EQ(read_file(dir.path()).error(), std::errc::is_a_directory);
}

// Tool files are the user's alone whatever the umask, and a file that was
// shared before is private once rewritten.
TEST(Files, CreatedFilesArePrivateWhateverTheUmask) {
  testing::TempDir dir;
  for (const mode_t mask : {mode_t{000}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const mode_t previous = ::umask(mask);
    const std::filesystem::path written = dir.path() / ("w" + std::to_string(mask));
    const std::filesystem::path created = dir.path() / ("c" + std::to_string(mask));
    ASSERT_TRUE(write_file(written, "x"));
    ASSERT_TRUE(create_private_file(created));
    ::umask(previous);
    EXPECT_EQ(mode_of(written), 0600u);
    EXPECT_EQ(mode_of(created), 0600u);
  }

  const std::filesystem::path shared = dir.path() / "shared";
  testing::write_text(shared, "old");
  ::chmod(shared.c_str(), 0666);
  ASSERT_TRUE(write_file(shared, "new"));
  EXPECT_EQ(mode_of(shared), 0600u);

  // An existing entry is left as it is.
  ::chmod(shared.c_str(), 0640);
  ASSERT_TRUE(create_private_file(shared));
  EXPECT_EQ(mode_of(shared), 0640u);
  EXPECT_EQ(testing::read_text(shared), "new");
  EXPECT_EQ(create_private_file(dir.path() / "no" / "f").error(), std::errc::no_such_file_or_directory);
}

// A FIFO where a file is read is refused at once: waiting for its writer
// would hold up whoever reads (a hook bound to 50 ms, say) for as long as
// nobody writes. The writer here comes late and writes what a reader that
// waited would take for the file's content.
TEST(Files, ReadingAFifoFailsAtOnceInsteadOfWaitingForAWriter) {
  testing::TempDir dir;
  const std::filesystem::path fifo = dir.path() / "sessions.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread late_writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;  // no reader: nothing to unblock
    (void)!::write(fd, "{}", 2);
    ::close(fd);
  });
  const auto read = read_file(fifo);
  late_writer.join();
  ASSERT_FALSE(read) << "read " << *read;
  EXPECT_EQ(read.error(), Errc::not_regular_file);
  EXPECT_EQ(read.error().message(), "open " + fifo.string() + ": not a regular file");
}

}  // namespace
}  // namespace tandrel::platform
