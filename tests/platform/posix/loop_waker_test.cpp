// The loop waker's descriptors on Linux.
#include "platform/loop_waker.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

class LoopWakerDescriptors : public ::testing::Test {
 protected:
  LoopWaker waker_ = LoopWaker::create().value();
  testing::TempDir dir_;
};

// Walks the process's open descriptors through /proc and checks the flag on those backed by
// anonymous kernel objects. Regular files, pipes and sockets have other link targets and are
// skipped.
TEST_F(LoopWakerDescriptors, AreCloseOnExec) {
  ASSERT_TRUE(waker_.watch_file(dir_.path() / "s.json"));
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can close during the walk; its unreadable link is skipped, not thrown.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with("anon_inode:")) continue;
    ++checked;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  // A lower bound, since other code in the process may hold such descriptors; it also keeps an
  // empty walk from passing.
  EXPECT_GE(checked, 3);  // timerfd, eventfd, inotify
}

}  // namespace
}  // namespace tandrel::platform
