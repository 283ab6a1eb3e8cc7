#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/socket.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

// Every socket descriptor the process holds, with whether it is close-on-exec.
TEST(SocketDescriptors, AreAllCloseOnExec) {
  TcpListener listener = TcpListener::bind_loopback(128).value();
  const SocketAddress address = parse_socket_address(listener.local_address().value()).value();
  const TcpStream client = TcpStream::connect(address, 2s).value();
  ASSERT_TRUE(listener.wait_readable(2s));
  // Also opens the socket that asks the system for the peer's owner, which
  // is kept for later questions.
  const auto server = listener.accept_pending().accepted;
  ASSERT_EQ(server.size(), 1u);

  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with("socket:")) continue;
    ++sockets;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_GE(sockets, 4);
}

}  // namespace
}  // namespace tandrel::platform
