#include "platform/posix/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;

SocketAddress address_of(int fd, bool peer) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&in), &length)
                          : ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  EXPECT_EQ(result, 0);
  SocketAddress address;
  address.port = ntohs(in.sin_port);
  std::memcpy(address.ip.data(), &in.sin_addr, 4);
  return address;
}

// A loopback connection made with plain descriptors, both ends kept here.
struct Connection {
  Connection() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const SocketAddress server_address = address_of(listener, false);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_address.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    client_end = address_of(client, false);
    server_end = address_of(server, false);
  }
  ~Connection() {
    for (const int fd : {client, server, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int listener = -1, client = -1, server = -1;
  SocketAddress client_end, server_end;
};

// Asked again and again on one thread, found and not found in turn: each
// answer is the one for its own question.
TEST(PeerOwner, NamesTheOwnerOfExactlyThatConnection) {
  Connection connection;
  SocketAddress elsewhere = connection.client_end;
  elsewhere.port = static_cast<std::uint16_t>(elsewhere.port ^ 1);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(socket_owner_uid(connection.client_end, connection.server_end), ::geteuid());
    // The same pair the other way round is the server's socket: ours too.
    EXPECT_EQ(socket_owner_uid(connection.server_end, connection.client_end), ::geteuid());
    EXPECT_EQ(socket_owner_uid(elsewhere, connection.server_end), std::nullopt);
  }
}

// Once its process has closed it, a socket that only sees the connection's
// end out has no owner: the system reports uid 0 for it, which is root's
// and must not count as anyone's.
TEST(PeerOwner, AClosedSocketLingeringInTheHandshakeHasNoOwner) {
  Connection connection;
  ::close(connection.client);
  connection.client = -1;
  char byte = 0;
  EXPECT_EQ(::recv(connection.server, &byte, 1, 0), 0);  // the client's end has arrived
  ::close(connection.server);                            // the client's socket goes to TIME_WAIT
  connection.server = -1;
  std::optional<std::uint32_t> owner = 0;
  for (int i = 0; i < 50 && owner; ++i) {
    owner = socket_owner_uid(connection.client_end, connection.server_end);
    if (owner) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(owner, std::nullopt);
}

}  // namespace
}  // namespace tandrel::platform
