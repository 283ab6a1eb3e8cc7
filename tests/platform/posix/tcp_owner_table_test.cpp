#include "platform/posix/tcp_owner_table.h"

#include <gtest/gtest.h>

namespace tandrel::platform {
namespace {

SocketAddress at(const char* text) { return parse_socket_address(text).value(); }

// As the kernel prints them on a little-endian machine (trailing columns cut).
constexpr char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
    "   1: 0100007F:9C40 0100007F:0CEA 01 00000000:00000000 00:00000000 00000000  1001        0 12 1\n"
    "   2: 0100007F:0CEA 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 13 1\n"
    "   3: 0A01A8C0:0016 6401A8C0:D431 01 00000000:00000000 00:00000000 00000000     0        0 14 1\n";

constexpr char kTcp6[] =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:0CEA 01 "
    "00000000:00000000 00:00000000 00000000  1002        0 21 1\n"
    "   1: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:9C42 01 "
    "00000000:00000000 00:00000000 00000000  1003        0 22 1\n";

TEST(TcpOwnerTable, FindsTheRowWithBothEndsInOrder) {
  struct Case {
    const char* table;
    const char* local;
    const char* remote;
    std::optional<std::uint32_t> uid;
  };
  const Case cases[] = {
      {kTcp, "127.0.0.1:40000", "127.0.0.1:3306", 1001},
      {kTcp, "127.0.0.1:3306", "127.0.0.1:40000", 1000},  // the other end of that connection
      {kTcp, "192.168.1.10:22", "192.168.1.100:54321", 0},
      {kTcp, "127.0.0.1:40001", "127.0.0.1:3306", std::nullopt},
      {kTcp, "127.0.0.1:3306", "0.0.0.0:0", 1000},  // the listening row, matched only when asked
      // A dual-stack socket connected to an IPv4 peer, asked for in IPv4 form.
      {kTcp6, "127.0.0.1:40001", "127.0.0.1:3306", 1002},
      {kTcp6, "[::ffff:127.0.0.1]:40001", "127.0.0.1:3306", 1002},
      {kTcp6, "[::1]:8080", "[::1]:40002", 1003},
      {kTcp6, "127.0.0.1:8080", "127.0.0.1:40002", std::nullopt},  // ::1 is not 127.0.0.1
      {"", "127.0.0.1:40000", "127.0.0.1:3306", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_socket_owner(c.table, at(c.local), at(c.remote), OrphanOwner::unknown), c.uid)
        << c.local << " " << c.remote;
  }
}

TEST(TcpOwnerTable, SkipsMalformedRows) {
  const std::string table =
      "   0: 0100007F:9C40 0100007F:0CEA 01\n"                                                   // cut short
      "   1: 0100007G:9C40 0100007F:0CEA 01 00000000:00000000 00:00000000 00000000  7 0 1 1\n"  // bad hex
      "   2: 0100007F:9C40 0100007F:CEA 01 00000000:00000000 00:00000000 00000000  7 0 1 1\n"   // short port
      "   3: 0100007F:9C40 0100007F:0CEA 01 00000000:00000000 00:00000000 00000000  -7 0 1 1\n" // bad uid
      "   4: 0100007F:9C40 0100007F:0CEA 01 00000000:00000000 00:00000000 00000000  42 0 1 1";   // no line end
  EXPECT_EQ(find_socket_owner(table, at("127.0.0.1:40000"), at("127.0.0.1:3306"), OrphanOwner::unknown), 42u);
}

// A socket its process has closed (an orphan, inode 0) names no owner where
// the kernel prints uid 0 for it whoever owned it: in the closing
// handshake's last states always, and before them on older kernels. Such a
// row is never taken for root's.
TEST(TcpOwnerTable, RowsOfClosedSocketsNameNoOwnerWhereTheKernelForgetsIt) {
  constexpr char kClosing[] =
      "   0: 0100007F:9C40 0100007F:0CEA 05 00000000:00000000 03:0000176F 00000000     0        0 0 3 0\n"
      "   1: 0100007F:9C41 0100007F:0CEA 06 00000000:00000000 03:0000176F 00000000     0        0 0 3 0\n"
      "   2: 0100007F:9C42 0100007F:0CEA 04 00000001:00000000 01:00000014 00000000  1000        0 0 2 0\n"
      "   3: 0100007F:9C43 0100007F:0CEA 05 00000000:00000000 00:00000000 00000000  1000        0 17 1 0\n"
      "   4: 0100007F:9C44 0100007F:0CEA 04 00000001:00000000 01:00000014 00000000     0        0 0 2 0\n"
      "   5: 0100007F:9C45 0100007F:0CEA 01 00000000:00000000 00:00000000 00000000     0        0 18 1 0\n";
  struct Case {
    const char* local;
    OrphanOwner orphans;
    std::optional<std::uint32_t> uid;
  };
  const Case cases[] = {
      {"127.0.0.1:40000", OrphanOwner::reported, std::nullopt},  // closed, waiting for the peer's FIN
      {"127.0.0.1:40001", OrphanOwner::reported, std::nullopt},  // closed, in TIME_WAIT
      {"127.0.0.1:40002", OrphanOwner::unknown, 1000},  // closed, its FIN not yet acknowledged: owner still told
      {"127.0.0.1:40003", OrphanOwner::unknown, 1000},  // half-closed but still open
      {"127.0.0.1:40004", OrphanOwner::unknown, std::nullopt},  // as 40002, printed as root's: anyone's
      {"127.0.0.1:40004", OrphanOwner::reported, 0u},           // the same where orphans keep their owner
      {"127.0.0.1:40005", OrphanOwner::unknown, 0u},            // root's own open socket
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_socket_owner(kClosing, at(c.local), at("127.0.0.1:3306"), c.orphans), c.uid) << c.local;
  }
}

}  // namespace
}  // namespace tandrel::platform
