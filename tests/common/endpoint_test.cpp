#include "common/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "common/home.h"
#include "common/listener_record.h"
#include "common/perch_path.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite_db.h"
#include "platform/process.h"
#include "support/system_fixtures.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using platform::TcpListener;
using platform::TcpStream;
using std::chrono::steady_clock;

std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

using testing::unused_pid;

// An address on which nobody listens.
std::string closed_address() {
  const TcpListener listener = TcpListener::bind_loopback(1).value();
  return listener.local_address().value();
}

class EndpointTest : public ::testing::Test {
 protected:
  static LocalEndpoint bind(const std::string& id) {
    auto endpoint = LocalEndpoint::bind(id, 500ms);
    if (!endpoint) throw std::runtime_error(endpoint.error());
    return std::move(*endpoint);
  }

  // A raw connection to the address registered for id.
  static TcpStream connect_to(const std::string& id) {
    const auto address = lookup_agent_address(id, veskery_dir());
    if (!address) throw std::runtime_error("no registry row for " + id);
    return TcpStream::connect(platform::parse_socket_address(*address).value(), 2s).value();
  }

  static std::optional<std::string> receive(LocalEndpoint& endpoint) {
    if (!endpoint.wait_readable(2000)) return std::nullopt;
    return endpoint.accept_message();
  }

  static std::vector<SpoolRow> spooled(const std::string& id) {
    auto rows = list_undelivered(perch_path(id));
    return rows ? *rows : std::vector<SpoolRow>{};
  }

  static void set_registered_pid(const std::string& id, std::int64_t pid) {
    auto db = sqlite::open_shared(veskery_dir() / kRegistryFileName).value();
    ASSERT_TRUE(db.execute("UPDATE agents SET pid = ?2 WHERE id = ?1", id, pid));
  }

  testing::TestHome home;
};

TEST(WriteFrame, PutsABigEndianLengthBeforeTheLineEndedPayload) {
  struct Case {
    const char* sender;
    const char* body;
    std::string wire;
  };
  const Case cases[] = {
      {"a", "hi", be32(18) + "__REPLY_TO__:a\nhi\n"},
      {"", "hi", be32(3) + "hi\n"},
      {"", "", be32(1) + "\n"},
  };
  TcpListener listener = TcpListener::bind_loopback(8).value();
  const auto address = platform::parse_socket_address(listener.local_address().value()).value();
  for (const Case& c : cases) {
    TcpStream client = TcpStream::connect(address, 2s).value();
    ASSERT_TRUE(listener.wait_readable(2s));
    TcpStream server = listener.accept().value();
    ASSERT_TRUE(write_frame(client, c.sender, c.body));
    EXPECT_EQ(server.read_exact(c.wire.size(), steady_clock::now() + 2s).value(), c.wire) << c.sender;
    { TcpStream done = std::move(client); }
    // Nothing follows the payload.
    EXPECT_EQ(server.read_exact(1, steady_clock::now() + 2s).error(), platform::Errc::peer_closed_early);
  }
}

TEST(ReadFrame, NamesWhyAFrameIsRefused) {
  struct Case {
    std::string wire;
    platform::Errc error;
  };
  const Case cases[] = {
      {be32(16'777'217), platform::Errc::too_large},
      {be32(0xFFFFFFFF), platform::Errc::too_large},
      {be32(2) + "\xC3\x28", platform::Errc::malformed},
      {be32(5) + "abc", platform::Errc::peer_closed_early},
  };
  TcpListener listener = TcpListener::bind_loopback(8).value();
  const auto address = platform::parse_socket_address(listener.local_address().value()).value();
  for (const Case& c : cases) {
    TcpStream client = TcpStream::connect(address, 2s).value();
    ASSERT_TRUE(listener.wait_readable(2s));
    TcpStream server = listener.accept().value();
    ASSERT_TRUE(client.write_all(c.wire));
    { TcpStream done = std::move(client); }
    const auto frame = read_frame(server, steady_clock::now() + 2s);
    ASSERT_FALSE(frame) << c.wire;
    EXPECT_EQ(frame.error(), c.error) << frame.error().message();
  }
}

TEST_F(EndpointTest, AcceptsWellFormedFramesAndSkipsBadOnesWithoutStopping) {
  struct Case {
    const char* name;
    std::string wire;
    std::optional<std::string> received;
  };
  const Case cases[] = {
      {"reply-to frame", be32(18) + "__REPLY_TO__:a\nhi\n", "__REPLY_TO__:a\nhi\n"},
      {"empty payload", be32(0), ""},
      {"multi-byte text", be32(6) + "\xC3\xA9t\xC3\xA9\n", "\xC3\xA9t\xC3\xA9\n"},
      {"one byte above the limit", be32(16'777'217) + "xx", std::nullopt},
      {"not UTF-8", be32(3) + "\xFF\xFE\n", std::nullopt},
      {"closed inside the length", std::string("\0\0", 2), std::nullopt},
      {"closed inside the payload", be32(10) + "abc", std::nullopt},
      {"closed at once", "", std::nullopt},
  };
  LocalEndpoint endpoint = bind("rx");
  for (const Case& c : cases) {
    TcpStream client = connect_to("rx");
    ASSERT_TRUE(client.write_all(c.wire)) << c.name;
    // Once a closed sender's end is acknowledged its user can no longer be
    // told, so a sender whose frame should arrive stays connected until the
    // frame is read, as send_to_agent does.
    if (!c.received) { TcpStream done = std::move(client); }
    EXPECT_EQ(receive(endpoint), c.received) << c.name;
  }
}

TEST_F(EndpointTest, AcceptsAPayloadOfExactlyTheLimit) {
  LocalEndpoint endpoint = bind("big");
  // Built before connecting, so that the read bound measures only the transfer.
  const std::string payload(kMaxFrameBytes, 'x');
  const std::string wire = be32(kMaxFrameBytes) + payload;
  std::thread sender([&] {
    TcpStream client = connect_to("big");
    EXPECT_TRUE(client.write_all(wire));
  });
  const auto received = receive(endpoint);
  sender.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size(), kMaxFrameBytes);
  EXPECT_TRUE(*received == payload);
}

TEST_F(EndpointTest, APeerThatStallsIsDroppedWithinTheBound) {
  LocalEndpoint endpoint = bind("stall");
  for (const std::string& partial : {std::string("\0\0", 2), be32(4) + "ab"}) {
    TcpStream client = connect_to("stall");
    ASSERT_TRUE(client.write_all(partial));
    ASSERT_TRUE(endpoint.wait_readable(2000));
    const auto started = steady_clock::now();
    EXPECT_EQ(endpoint.accept_message(), std::nullopt);
    const auto took = steady_clock::now() - started;
    EXPECT_GE(took, kFrameReadBound - 100ms);
    EXPECT_LT(took, kFrameReadBound + 1s);
    // The sender must not take the close for a read: the rest of its frame
    // could have followed, and an orderly end would count it as delivered.
    const auto answer = client.read_exact(1, steady_clock::now() + 2s);
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error() == platform::Errc::peer_closed_early);
  }
  // The listener goes on.
  std::thread sender([] { send_to_agent("stall", "a", "after"); });
  EXPECT_EQ(receive(endpoint), "__REPLY_TO__:a\nafter\n");
  sender.join();
}

TEST_F(EndpointTest, WaitReportsOnlyAPendingConnection) {
  LocalEndpoint endpoint = bind("wait");
  EXPECT_EQ(endpoint.poll_wait_ms(), 500u);
  const auto started = steady_clock::now();
  EXPECT_FALSE(endpoint.wait_readable(100));
  EXPECT_GE(steady_clock::now() - started, 90ms);
  EXPECT_FALSE(endpoint.wait_readable(-5));
  EXPECT_EQ(endpoint.accept_message(), std::nullopt);  // nothing pending

  const TcpStream client = connect_to("wait");
  EXPECT_TRUE(endpoint.wait_readable(2000));
}

TEST_F(EndpointTest, TwoEndpointsHoldTheirOwnPortsAndRows) {
  const LocalEndpoint first = bind("one");
  const LocalEndpoint second = bind("two");
  const auto a = lookup_agent_address("one", veskery_dir());
  const auto b = lookup_agent_address("two", veskery_dir());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("127.0.0.1:")) << *a;
  EXPECT_TRUE(b->starts_with("127.0.0.1:")) << *b;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(lookup_agent_pid("one", veskery_dir()), platform::current_pid());
}

TEST_F(EndpointTest, BindReportsARegistryThatCannotBeWritten) {
  // A directory where the database file should be makes it unopenable.
  std::filesystem::create_directories(veskery_dir() / kRegistryFileName);
  const auto endpoint = LocalEndpoint::bind("x", 500ms);
  ASSERT_FALSE(endpoint);
  EXPECT_TRUE(endpoint.error().starts_with("Failed to register address: ")) << endpoint.error();
}

TEST_F(EndpointTest, ClosingRetiresOnlyAnEndpointThatIsStillRegistered) {
  enum class Before { nothing, unregister, retire, move_away };
  struct Case {
    const char* name;
    Before before;
    bool busy_after_step;
  };
  const Case cases[] = {
      {"closed while registered", Before::nothing, false},
      {"unregistered first", Before::unregister, false},
      {"retired first", Before::retire, true},
      {"moved from", Before::move_away, false},
  };
  const std::string id = "closing";
  const auto record_path = listener_info_path(id);
  std::filesystem::create_directories(record_path.parent_path());
  const auto record = [&] { return read_listener_record(record_path).value().pid; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_listener_record(record_path, InfoJson::create(id, "listen", 4242, "s", ListenerState::listener,
                                                        std::nullopt, std::nullopt));
    std::optional<LocalEndpoint> moved_to;
    {
      LocalEndpoint endpoint = bind(id);
      EXPECT_EQ(endpoint.record_path(), record_path);
      EXPECT_FALSE(endpoint.unregistered());
      TcpStream queued = connect_to(id);
      switch (c.before) {
        case Before::nothing:
          break;
        case Before::unregister:
          endpoint.unregister();
          break;
        case Before::retire:
          endpoint.retire();
          break;
        case Before::move_away:
          moved_to.emplace(std::move(endpoint));
          break;
      }
      if (c.before == Before::unregister || c.before == Before::retire) {
        EXPECT_TRUE(endpoint.unregistered());
        EXPECT_EQ(lookup_agent_address(id, veskery_dir()), std::nullopt);
        EXPECT_EQ(record() == PidValue::text("BUSY"), c.busy_after_step);
        // A connection made before the row went can still be taken.
        ASSERT_TRUE(queued.write_all(be32(3) + "hi\n"));
        EXPECT_EQ(receive(endpoint), "hi\n");
        // Someone else takes the id; closing must leave their row and record.
        ASSERT_TRUE(register_agent(id, "127.0.0.1:1", veskery_dir()));
        write_listener_record(record_path, InfoJson::create(id, "listen", 4343, "s", ListenerState::listener,
                                                            std::nullopt, std::nullopt));
      }
    }
    switch (c.before) {
      case Before::nothing:
        EXPECT_EQ(lookup_agent_address(id, veskery_dir()), std::nullopt);
        EXPECT_EQ(record(), PidValue::text("BUSY"));
        break;
      case Before::unregister:
      case Before::retire:
        EXPECT_EQ(lookup_agent_address(id, veskery_dir()), "127.0.0.1:1");
        EXPECT_EQ(record(), PidValue::number(4343));
        break;
      case Before::move_away:
        EXPECT_TRUE(lookup_agent_address(id, veskery_dir()));
        EXPECT_EQ(record(), PidValue::number(4242));
        moved_to.reset();
        EXPECT_EQ(lookup_agent_address(id, veskery_dir()), std::nullopt);
        EXPECT_EQ(record(), PidValue::text("BUSY"));
        break;
    }
  }
}

TEST_F(EndpointTest, SendDeliversToARegisteredEndpoint) {
  LocalEndpoint endpoint = bind("peer");
  std::thread sender([] { send_to_agent("peer", "me", "hello"); });
  EXPECT_EQ(receive(endpoint), "__REPLY_TO__:me\nhello\n");
  sender.join();
  EXPECT_TRUE(spooled("peer").empty());
}

TEST_F(EndpointTest, SendWithoutARowQueuesInTheRecipientsPerch) {
  send_to_agent("absent", "me", "queued");
  send_to_agent("absent-psyche", "", "nested");
  const auto rows = spooled("absent");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "me");
  EXPECT_EQ(rows[0].body, "queued");
  EXPECT_TRUE(std::filesystem::exists(perch_path("absent") / kHasMessagesFlag));
  // A nested id's spool is in its own nested perch.
  const auto nested = spooled("absent-psyche");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].body, "nested");
}

TEST_F(EndpointTest, SendToAnUnreachableRowQueuesAndPrunesOnlyADeadListener) {
  struct Case {
    const char* id;
    const char* address;
    bool pid_alive;
    bool row_kept;
  };
  const std::string refused = closed_address();
  const Case cases[] = {
      {"dead", refused.c_str(), false, false},
      {"alive", refused.c_str(), true, true},
      {"garbled", "not an address", false, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(register_agent(c.id, c.address, veskery_dir()));
    set_registered_pid(c.id, c.pid_alive ? platform::current_pid() : unused_pid());
    send_to_agent(c.id, "me", "body");
    EXPECT_EQ(lookup_agent_address(c.id, veskery_dir()).has_value(), c.row_kept) << c.id;
    const auto rows = spooled(c.id);
    ASSERT_EQ(rows.size(), 1u) << c.id;
    EXPECT_EQ(rows[0].body, "body");
    EXPECT_TRUE(std::filesystem::exists(perch_path(c.id) / kHasMessagesFlag)) << c.id;
  }
}

TEST_F(EndpointTest, AFrameTheRecipientNeverReadsIsQueued) {
  std::optional<LocalEndpoint> endpoint = bind("closing");
  std::thread sender([] { send_to_agent("closing", "me", "unread"); });
  // Close the endpoint while the sender's connection waits in its queue.
  ASSERT_TRUE(endpoint->wait_readable(2000));
  endpoint.reset();
  sender.join();
  const auto rows = spooled("closing");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "me");
  EXPECT_EQ(rows[0].body, "unread");
}

TEST_F(EndpointTest, ManySendersLoseAndRepeatNothingWhileTheEndpointCloses) {
  constexpr int kSenders = 8;
  constexpr int kEach = 200;
  constexpr int kReceiveBeforeClosing = kSenders * kEach / 2;
  std::optional<LocalEndpoint> endpoint = bind("hub");

  std::atomic<int> senders_done = 0;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, &senders_done] {
      for (int m = 0; m < kEach; ++m) send_to_agent("hub", "s" + std::to_string(s), std::to_string(m));
      ++senders_done;
    });
  }

  std::vector<ReplyTo> received;
  const auto give_up = steady_clock::now() + 60s;
  while (std::ssize(received) < kReceiveBeforeClosing && senders_done < kSenders && steady_clock::now() < give_up) {
    if (!endpoint->wait_readable(100)) continue;
    if (auto text = endpoint->accept_message()) received.push_back(split_reply_to(*text));
  }
  // Retire, let connections already on their way queue up, then close.
  endpoint->retire();
  std::this_thread::sleep_for(50ms);
  endpoint.reset();
  for (std::thread& sender : senders) sender.join();

  std::map<std::pair<std::string, std::string>, int> seen;
  for (const ReplyTo& message : received) ++seen[{message.from_id, message.body}];
  const auto rows = spooled("hub");
  for (const SpoolRow& row : rows) ++seen[{row.from_id, row.body}];
  EXPECT_FALSE(received.empty());
  EXPECT_FALSE(rows.empty());
  for (int s = 0; s < kSenders; ++s) {
    for (int m = 0; m < kEach; ++m) {
      const auto key = std::make_pair("s" + std::to_string(s), std::to_string(m));
      EXPECT_EQ(seen[key], 1) << key.first << " " << key.second;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach));
}

}  // namespace
}  // namespace tandrel
