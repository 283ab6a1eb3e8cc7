/*
 * Runs the TCP layer against real loopback sockets, mostly within one thread, after checking the
 * address text that the other tests build on. The usual path is to bind a listener, turn its
 * local_address text into a SocketAddress, connect a TcpStream to that and accept once
 * wait_readable reports it. This works without a second thread because the kernel completes a
 * connection into the listener's queue before anyone accepts it. Failures come back as results,
 * and elapsed times tell a prompt failure from one that used up its time.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/system_fixtures.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

using Connection = testing::LoopbackConnection;
using testing::connect_loopback;

TEST(SocketAddressText, ParsesAddressesWithPorts) {
  struct Case {
    const char* text;
    bool ipv6;
    // An IPv4 address fills the first four bytes and leaves the other twelve zero, as the
    // comparison covers all sixteen. In IPv6 each group gives two bytes, high byte first: the a:b
    // that ends fe80::a:b becomes 00 0A 00 0B.
    std::array<std::uint8_t, 16> ip;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", false, {127, 0, 0, 1}, 8080},
      {"10.1.2.3:0", false, {10, 1, 2, 3}, 0},
      {"255.255.255.255:65535", false, {255, 255, 255, 255}, 65535},
      {"[::1]:443", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443},
      {"[::ffff:127.0.0.1]:7", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}, 7},
      {"[fe80::a:b]:1", true, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0x0B}, 1},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_socket_address(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->ipv6, c.ipv6) << c.text;
    EXPECT_EQ(parsed->ip, c.ip) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    // Printing must give back the same text, so each row is written in the form
    // socket_address_text prints, down to the dotted tail of ::ffff:127.0.0.1.
    EXPECT_EQ(socket_address_text(*parsed), c.text);
  }
}

TEST(SocketAddressText, RejectsAnythingElse) {
  // Near misses for each part: a port that is missing, signed, hexadecimal, padded or one above
  // 65535; a wrong number of octets or one above 255; brackets missing, unclosed or put round
  // IPv4.
  for (const char* text : {"", "127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:65536", "127.0.0.1:-1",
                           "127.0.0.1:+80", "127.0.0.1:80 ", " 127.0.0.1:80", "127.0.0.1:0x50",
                           "127.0.0.1:8a", "127.0.0:80", "127.0.0.1.5:80", "256.0.0.1:80",
                           "localhost:80", "::1:80", "[::1]", "[::1]80", "[::1]:", "[127.0.0.1]:80",
                           "[::1:80", "[fe80::1%eth0]:80", "[]:80"}) {
    EXPECT_FALSE(parse_socket_address(text)) << text;
  }
}

TEST(TcpListener, TwoListenersGetDifferentLoopbackPorts) {
  const TcpListener first = TcpListener::bind_loopback(128).value();
  const TcpListener second = TcpListener::bind_loopback(128).value();
  const std::string a = first.local_address().value();
  const std::string b = second.local_address().value();
  EXPECT_TRUE(a.starts_with("127.0.0.1:")) << a;
  EXPECT_TRUE(b.starts_with("127.0.0.1:")) << b;
  EXPECT_NE(a, b);
  EXPECT_NE(parse_socket_address(a).value().port, 0);
}

TEST(TcpListener, WaitsForAPendingConnectionAndAcceptsIt) {
  TcpListener listener = TcpListener::bind_loopback(128).value();
  const auto started = steady_clock::now();
  EXPECT_FALSE(listener.wait_readable(100ms));
  // The lower bound is 10 ms short of the wait asked for, to allow for coarse timers.
  EXPECT_GE(steady_clock::now() - started, 90ms);
  EXPECT_FALSE(listener.accept());

  const SocketAddress address = parse_socket_address(listener.local_address().value()).value();
  const TcpStream client = TcpStream::connect(address, 2s).value();
  EXPECT_TRUE(listener.wait_readable(2s));
  EXPECT_TRUE(listener.accept());
  const auto none = listener.accept();  // only one was pending
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), std::errc::operation_would_block);
}

// Every waiting connection in the order the peers connected, each with
// whether its peer is ours: live peers are; one that closed long before it was
// taken no longer tells whose it was.
TEST(TcpListener, AcceptPendingTakesEveryWaitingConnectionAndTellsWhetherItsPeerIsOurs) {
  TcpListener listener = TcpListener::bind_loopback(128).value();
  EXPECT_TRUE(listener.accept_pending().accepted.empty());
  const SocketAddress address = parse_socket_address(listener.local_address().value()).value();
  std::vector<TcpStream> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(TcpStream::connect(address, 2s).value());
  {
    // Closed when this block ends, yet its connection stays in the listener's queue, fourth after
    // the three live ones.
    TcpStream gone = TcpStream::connect(address, 2s).value();
    ASSERT_TRUE(gone.write_all("x"));
  }
  std::this_thread::sleep_for(500ms);  // as in APeerThatHasClosedIsNotTakenForOurUser
  ASSERT_TRUE(listener.wait_readable(2s));

  std::vector<TcpListener::Accepted> accepted = listener.accept_pending().accepted;
  ASSERT_EQ(accepted.size(), 4u);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(accepted[i].same_user) << i;
    // Each client sends its own letter, a, b or c, so reading it from accepted[i] proves that the
    // batch keeps the order of connecting.
    const std::string mark(1, static_cast<char>('a' + i));
    ASSERT_TRUE(clients[i].write_all(mark));
    EXPECT_EQ(accepted[i].stream.read_exact(1, steady_clock::now() + 2s).value_or(""), mark) << i;
  }
  EXPECT_FALSE(accepted[3].same_user);
  EXPECT_TRUE(listener.accept_pending().accepted.empty());
}

// A listener that resets by default: a connection it accepted resets when it
// is closed, and ends in order only when asked to.
TEST(TcpListener, ConnectionsOfAListenerThatResetsByDefaultEndInOrderOnlyWhenAsked) {
  TcpListener listener = TcpListener::bind_loopback(16, true).value();
  const SocketAddress address = parse_socket_address(listener.local_address().value()).value();
  for (const bool in_order : {false, true}) {
    SCOPED_TRACE(in_order ? "closed in order" : "closed");
    TcpStream client = TcpStream::connect(address, 2s).value();
    ASSERT_TRUE(client.write_all("x"));
    ASSERT_TRUE(listener.wait_readable(2s));
    // The byte is read first because closing a socket with unread input can itself cause a reset,
    // which would hide the difference under test. The batch lives until the loop ends, so the
    // accepted stream is closed before the client reads.
    for (TcpListener::Accepted& accepted : listener.accept_pending().accepted) {
      ASSERT_EQ(accepted.stream.read_exact(1, steady_clock::now() + 2s).value_or(""), "x");
      if (in_order) accepted.stream.close_in_order();
    }
    const auto end = client.read_exact(1, steady_clock::now() + 2s);
    ASSERT_FALSE(end);
    if (in_order) {
      EXPECT_EQ(end.error(), Errc::peer_closed_early);
    } else {
      EXPECT_EQ(end.error(), std::errc::connection_reset);
    }
  }
}

// With the system's longest accept queue, a burst of senders waits in it
// while nobody accepts, instead of having handshakes dropped (each costing
// its sender a retry a second later).
TEST(TcpListener, TheLongestBacklogHoldsABurstWithoutAccepting) {
  TcpListener listener = TcpListener::bind_loopback(max_listen_backlog()).value();
  const SocketAddress address = parse_socket_address(listener.local_address().value()).value();
  std::vector<TcpStream> waiting;
  // The 500 ms limit is shorter than that one-second retry, so a dropped handshake fails the test
  // instead of passing late.
  for (int i = 0; i < 500; ++i) {
    auto stream = TcpStream::connect(address, 500ms);
    ASSERT_TRUE(stream) << "connection " << i << ": " << stream.error().message();
    waiting.push_back(std::move(*stream));
  }
}

// The registry's row for a listener counts only while the row's process
// holds the listening socket.
TEST(ListeningSocket, IsHeldByTheProcessThatListensAndByNoOther) {
  // Takes the address of a listener that is destroyed with the block, so that the right process
  // can be asked about a port it no longer listens on.
  SocketAddress closed;
  {
    const TcpListener gone = TcpListener::bind_loopback(1).value();
    closed = parse_socket_address(gone.local_address().value()).value();
  }
  const TcpListener listener = TcpListener::bind_loopback(16).value();
  const SocketAddress address = parse_socket_address(listener.local_address().value()).value();
  EXPECT_TRUE(listening_socket_held_by(address, current_pid()));
  EXPECT_FALSE(listening_socket_held_by(address, testing::unused_pid()));
  EXPECT_FALSE(listening_socket_held_by(address, 0));
  EXPECT_FALSE(listening_socket_held_by(closed, current_pid()));
}

TEST(TcpStream, ExchangesBytesBothWays) {
  Connection c = connect_loopback();
  ASSERT_TRUE(c.client.write_all("ping"));
  EXPECT_EQ(c.server.read_exact(4, steady_clock::now() + 2s).value(), "ping");
  // The length is given because the text starts with a zero byte, where a C string would end.
  ASSERT_TRUE(c.server.write_all(std::string("\0pong", 5)));
  EXPECT_EQ(c.client.read_exact(5, steady_clock::now() + 2s).value(), std::string("\0pong", 5));
  // Zero bytes need no waiting, so this succeeds even with a deadline that is due now.
  EXPECT_EQ(c.client.read_exact(0, steady_clock::now()).value(), "");
}

TEST(TcpStream, MovesMoreThanTheSocketBuffersHold) {
  Connection c = connect_loopback();
  std::string payload(4 * 1024 * 1024, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern so that misplaced
  // blocks show. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in eight bits.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);

  Result<std::string> received;
  // Reading has to run alongside, since write_all would stall once the buffers are full. The main
  // thread looks at received only after join, so it needs no lock.
  std::thread reader([&] { received = c.server.read_exact(payload.size(), steady_clock::now() + 20s); });
  const auto written = c.client.write_all(payload);
  reader.join();
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(received) << received.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 4 MiB strings.
  EXPECT_TRUE(*received == payload);
}

TEST(TcpStream, ReadFailsWithinItsDeadlineWhenThePeerStallsOrCloses) {
  {
    Connection c = connect_loopback();
    ASSERT_TRUE(c.client.write_all("ab"));
    const auto started = steady_clock::now();
    // Two of the four bytes have arrived, but a partial read counts as a failure once the deadline
    // passes.
    const auto read = c.server.read_exact(4, started + 300ms);
    const auto took = steady_clock::now() - started;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::errc::timed_out);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2s);
  }
  {
    Connection c = connect_loopback();
    ASSERT_TRUE(c.client.write_all("ab"));
    { TcpStream gone = std::move(c.client); }
    const auto started = steady_clock::now();
    // The end of the stream after two bytes settles this read long before its ten seconds, with an
    // error distinct from a time-out.
    const auto read = c.server.read_exact(4, started + 10s);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), Errc::peer_closed_early);
    EXPECT_LT(steady_clock::now() - started, 2s);
  }
}

TEST(TcpStream, ConnectToAPortNobodyListensOnFailsAtOnce) {
  SocketAddress address;
  {
    const TcpListener listener = TcpListener::bind_loopback(128).value();
    address = parse_socket_address(listener.local_address().value()).value();
  }
  const auto started = steady_clock::now();
  const auto stream = TcpStream::connect(address, 5s);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), std::errc::connection_refused);
  EXPECT_LT(steady_clock::now() - started, 1s);
}

TEST(TcpStream, ConnectGivesUpAfterItsTimeout) {
  // A listener whose queue is full ignores new connection attempts, so they
  // hang until the connect's time-out.
  TcpListener listener = TcpListener::bind_loopback(0).value();
  const SocketAddress address = parse_socket_address(listener.local_address().value()).value();
  std::vector<TcpStream> queued;
  // Connections that still fit the queue succeed and are kept open; the first that does not fit
  // ends the test with its checks. Sixteen attempts bound the loop in case the system queues more
  // than was asked.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto started = steady_clock::now();
    auto stream = TcpStream::connect(address, 300ms);
    const auto took = steady_clock::now() - started;
    if (!stream) {
      EXPECT_EQ(stream.error(), std::errc::timed_out);
      EXPECT_GE(took, 290ms);
      EXPECT_LT(took, 2s);
      return;
    }
    queued.push_back(std::move(*stream));
  }
  FAIL() << "the listener's queue never filled";
}

TEST(TcpStream, PeerOfOurOwnConnectionIsTheSameUser) {
  const Connection c = connect_loopback();
  // Both ends belong to this process, so the answer must be the same from the accepted and the
  // connecting side.
  EXPECT_TRUE(c.server.peer_is_same_user());
  EXPECT_TRUE(c.client.peer_is_same_user());
}

TEST(TcpStream, APeerThatHasClosedIsNotTakenForOurUser) {
  TcpListener listener = TcpListener::bind_loopback(128).value();
  const SocketAddress address = parse_socket_address(listener.local_address().value()).value();
  {
    TcpStream client = TcpStream::connect(address, 2s).value();
    ASSERT_TRUE(client.write_all("hi"));
  }
  // Long enough for the closed end to be acknowledged; what remains of it no
  // longer tells whose it was.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(listener.wait_readable(2s));
  // The closed connection can still be accepted, so a successful accept says nothing about who the
  // peer was.
  const TcpStream server = listener.accept().value();
  EXPECT_FALSE(server.peer_is_same_user());
}

}  // namespace
}  // namespace tandrel::platform
