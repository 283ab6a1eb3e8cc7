#include "platform/posix/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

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
struct DescriptorConnection {
  DescriptorConnection() {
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
  ~DescriptorConnection() {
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
  DescriptorConnection connection;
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
  DescriptorConnection connection;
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

// The owner read from what the diagnostics interface reports, the same rule
// as the tables': an orphan (inode 0) reported as root's is nobody's known
// owner unless this kernel reports orphans' owners.
TEST(PeerOwner, AnOrphanReportedAsRootsIsNeverTakenForRoot) {
  constexpr std::uint8_t kEstablished = 1, kFinWait1 = 4, kFinWait2 = 5, kTimeWait = 6;
  struct Case {
    std::uint8_t state;
    std::uint32_t uid;
    std::uint64_t inode;
    OrphanOwner orphans;
    std::optional<std::uint32_t> owner;
  };
  const Case cases[] = {
      {kEstablished, 1000, 77, OrphanOwner::unknown, 1000u},
      {kEstablished, 0, 77, OrphanOwner::unknown, 0u},  // root's own open socket
      {kFinWait1, 1000, 0, OrphanOwner::unknown, 1000u},
      {kFinWait1, 0, 0, OrphanOwner::unknown, std::nullopt},
      {kFinWait1, 0, 0, OrphanOwner::reported, 0u},
      {kFinWait2, 1000, 0, OrphanOwner::reported, std::nullopt},
      {kTimeWait, 0, 0, OrphanOwner::reported, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reported_owner(c.state, c.uid, c.inode, c.orphans), c.owner)
        << int{c.state} << " " << c.uid << " " << c.inode;
  }
}

// When the interface finds the socket in neither family, the tables decide:
// a kernel without the TCP diagnostics module answers every question with
// ENOENT, as for a socket that does not exist.
TEST(PeerOwner, TheTablesDecideWhatTheInterfaceDidNotFind) {
  using Lookup = DiagAnswer::Lookup;
  struct Case {
    const char* name;
    std::vector<DiagAnswer> answers;
    std::optional<std::uint32_t> owner;
    bool tables_read;
  };
  const Case cases[] = {
      {"found in the first family", {{Lookup::found, 1000}}, 1000u, false},
      {"found with no known owner", {{Lookup::found, std::nullopt}}, std::nullopt, false},
      {"found in the second family", {{Lookup::absent, std::nullopt}, {Lookup::found, 1000}}, 1000u, false},
      {"absent in both (no TCP module)", {{Lookup::absent, std::nullopt}, {Lookup::absent, std::nullopt}}, 42u, true},
      {"no interface", {{Lookup::unavailable, std::nullopt}}, 42u, true},
  };
  for (const Case& c : cases) {
    bool read = false;
    const auto owner = owner_from_answers(c.answers, [&] {
      read = true;
      return std::optional<std::uint32_t>(42);
    });
    EXPECT_EQ(owner, c.owner) << c.name;
    EXPECT_EQ(read, c.tables_read) << c.name;
  }
}

}  // namespace
}  // namespace tandrel::platform
