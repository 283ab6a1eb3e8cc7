#include "platform/posix/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tandrel::platform::posix {
namespace {

// A socket listening on an address of its family (port chosen by the
// system), closed at the end.
struct Listening {
  explicit Listening(int family, const char* ip) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, ip, &in->sin_addr), 1);
      length = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      EXPECT_EQ(::inet_pton(AF_INET6, ip, &in6->sin6_addr), 1);
      length = sizeof *in6;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0) << ip;
    EXPECT_EQ(::listen(fd, 4), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    inode = info.st_ino;
  }
  ~Listening() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
};

// The listeners of a port come with their address, owner and inode, in the
// family asked for, and no socket of another port or state comes along.
TEST(SockDiag, ListsTheListenersOfOnePortWithTheirOwnersAndInodes) {
  const Listening v4(AF_INET, "127.0.0.1");
  const Listening other(AF_INET, "127.0.0.1");
  const auto found = listening_sockets(v4.port, AF_INET);
  ASSERT_TRUE(found) << "the kernel's diagnostics cannot be asked here";
  SocketAddress loopback;
  loopback.ip = {127, 0, 0, 1};
  loopback.port = v4.port;
  EXPECT_EQ(*found, (std::vector<ListeningSocket>{{loopback, static_cast<std::uint32_t>(::geteuid()), v4.inode}}));
  EXPECT_EQ(listening_sockets(v4.port, AF_INET6), std::vector<ListeningSocket>{});

  const Listening v6(AF_INET6, "::1");
  const auto found_v6 = listening_sockets(v6.port, AF_INET6);
  ASSERT_TRUE(found_v6);
  ASSERT_EQ(found_v6->size(), 1u);
  SocketAddress v6_loopback;
  v6_loopback.ipv6 = true;
  v6_loopback.ip[15] = 1;
  v6_loopback.port = v6.port;
  EXPECT_EQ(found_v6->front().local, v6_loopback);
  EXPECT_EQ(found_v6->front().inode, v6.inode);
}

}  // namespace
}  // namespace tandrel::platform::posix
