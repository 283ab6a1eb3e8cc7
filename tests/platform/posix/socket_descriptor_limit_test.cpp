// A listener in a process that has no descriptor left: a pending connection
// can be neither taken nor left queued, since a queued one keeps the
// listener readable and whoever waits on it would spin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "platform/socket.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Takes every descriptor the process may still open, and gives them back.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // A low limit keeps the number of descriptors to take small.
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, highest_open() + 16);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~DescriptorsTaken() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  static rlim_t highest_open() {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    return static_cast<rlim_t>(probe) + 64;  // descriptors above the first free one may be open too
  }
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST(TcpListener, WithNoDescriptorLeftAPendingConnectionIsResetNotLeftQueued) {
  TcpListener listener = TcpListener::bind_loopback(16).value();
  const SocketAddress address = parse_socket_address(listener.local_address().value()).value();
  TcpStream client = TcpStream::connect(address, 2s).value();
  ASSERT_TRUE(client.write_all("x"));
  ASSERT_TRUE(listener.wait_readable(2s));
  {
    DescriptorsTaken taken;
    const TcpListener::AcceptedBatch batch = listener.accept_pending();
    EXPECT_TRUE(batch.accepted.empty());
    EXPECT_EQ(batch.reset_for_want_of_descriptors, 1u);
    EXPECT_FALSE(batch.descriptors_exhausted);
    // Nothing is left to wake a waiter at once.
    EXPECT_FALSE(listener.wait_readable(0ms));
  }
  const auto end = client.read_exact(1, steady_clock::now() + 2s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), std::errc::connection_reset);

  // With descriptors free again, connections are taken as before.
  TcpStream next = TcpStream::connect(address, 2s).value();
  ASSERT_TRUE(listener.wait_readable(2s));
  EXPECT_EQ(listener.accept_pending().accepted.size(), 1u);
}

}  // namespace
}  // namespace tandrel::platform
