#include "common/wire/endpoint.h"
#include "common/wire/loopback_transport.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "common/store/registry.h"
#include "common/store/spool.h"
#include "common/store/sqlite_db.h"
#include "platform/process.h"
#include "support/helper_process.h"
#include "support/raw_sender.h"
#include "support/system_fixtures.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using platform::TcpListener;
using platform::TcpStream;
using std::chrono::steady_clock;
using testing::frame_length;

using testing::unused_pid;

// An address on which nobody listens.
std::string closed_address() {
  const TcpListener listener = TcpListener::bind_loopback(1).value();
  return listener.local_address().value();
}

// What an endpoint's intake refused, collected from its hook.
class Refusals {
 public:
  IntakeHooks hooks() {
    IntakeHooks hooks;
    hooks.on_refused = [this](const Refusal& refusal) {
      std::lock_guard lock(mutex_);
      refusals_.push_back(refusal);
      changed_.notify_all();
    };
    return hooks;
  }
  // Waits until count refusals were heard; all of them so far.
  std::vector<Refusal> wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return refusals_.size() >= count; });
    return refusals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Refusal> refusals_;
};

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest() { (void)home_with_veskery(); }

  LocalEndpoint bind(const std::string& id) {
    auto endpoint = LocalEndpoint::bind(home.layout(), id, 500ms, refusals.hooks());
    if (!endpoint) throw std::runtime_error(endpoint.error());
    return std::move(*endpoint);
  }

  std::string address_of(const std::string& id) {
    const auto address = lookup_agent_address(id, home.layout().veskery());
    if (!address) throw std::runtime_error("no registry row for " + id);
    return *address;
  }

  // A raw connection to the address registered for id.
  TcpStream connect_to(const std::string& id) {
    return TcpStream::connect(platform::parse_socket_address(address_of(id)).value(), 2s).value();
  }

  // The next message, acknowledged; absent when none comes within limit.
  static std::optional<std::string> receive(LocalEndpoint& endpoint, std::chrono::milliseconds limit = 5s) {
    std::vector<Arrival> arrivals;
    const auto give_up = steady_clock::now() + limit;
    while (arrivals.empty() && steady_clock::now() < give_up) {
      if (endpoint.wait_for_arrivals(100)) arrivals = endpoint.take_arrivals();
    }
    if (arrivals.empty()) return std::nullopt;
    EXPECT_EQ(arrivals.size(), 1u);
    arrivals[0].receipt.acknowledge();
    return arrivals[0].text;
  }

  std::vector<SpoolRow> spooled(const std::string& id) {
    auto rows = list_undelivered(home.layout().perch(id).dir, now_secs());
    return rows ? *rows : std::vector<SpoolRow>{};
  }

  void set_registered_pid(const std::string& id, std::int64_t pid) {
    auto db = sqlite::open_shared(home.layout().veskery() / kRegistryFileName).value();
    ASSERT_TRUE(db.execute("UPDATE agents SET pid = ?2 WHERE id = ?1", id, pid));
  }

  testing::TestHome home;
  Refusals refusals;
};

TEST(WriteFrame, PutsABigEndianLengthBeforeTheLineEndedPayload) {
  struct Case {
    std::string sender;
    std::string body;
    std::string wire;
  };
  // Large bodies are written from where they are, in pieces: the frame is
  // the same.
  std::string large(300 * 1024, 'x');
  for (std::size_t i = 0; i < large.size(); i += 97) large[i] = static_cast<char>('a' + i % 26);
  const std::string just_over(64 * 1024 - 15, 'y');  // the payload one byte over the size written whole
  const Case cases[] = {
      {"a", "hi", frame_length(18) + "__REPLY_TO__:a\nhi\n"},
      {"", "hi", frame_length(3) + "hi\n"},
      {"", "", frame_length(1) + "\n"},
      {"a", large, frame_length(static_cast<std::uint32_t>(large.size() + 16)) + "__REPLY_TO__:a\n" + large + "\n"},
      {"", large, frame_length(static_cast<std::uint32_t>(large.size() + 1)) + large + "\n"},
      {"a", just_over, frame_length(64 * 1024 + 1) + "__REPLY_TO__:a\n" + just_over + "\n"},
  };
  TcpListener listener = TcpListener::bind_loopback(8).value();
  const auto address = platform::parse_socket_address(listener.local_address().value()).value();
  for (const Case& c : cases) {
    TcpStream client = TcpStream::connect(address, 2s).value();
    ASSERT_TRUE(listener.wait_readable(2s));
    TcpStream server = listener.accept().value();
    auto written = std::async(std::launch::async, [&] { return write_frame(client, c.sender, c.body).has_value(); });
    EXPECT_TRUE(server.read_exact(c.wire.size(), steady_clock::now() + 5s).value() == c.wire)
        << c.sender << " " << c.body.size();
    ASSERT_TRUE(written.get());
    { TcpStream done = std::move(client); }
    // Nothing follows the payload.
    EXPECT_EQ(server.read_exact(1, steady_clock::now() + 2s).error(), platform::Errc::peer_closed_early);
  }
}

// Senders that wait for the answer and senders that close right after
// writing, as a third-party program may: every well-formed frame is taken,
// and every bad one is refused with a reset and a reason.
TEST_F(EndpointTest, TakesWellFormedFramesFromEverySenderAndRefusesBadOnesWithAReset) {
  struct Case {
    const char* name;
    std::string wire;
    std::optional<std::string> received;
    const char* reason = "";  // part of the refusal's reason
  };
  const Case cases[] = {
      {"reply-to frame", frame_length(18) + "__REPLY_TO__:a\nhi\n", "__REPLY_TO__:a\nhi\n"},
      {"empty payload", frame_length(0), ""},
      {"multi-byte text", frame_length(6) + "\xC3\xA9t\xC3\xA9\n", "\xC3\xA9t\xC3\xA9\n"},
      {"one byte above the limit", frame_length(16'777'217) + "xx", std::nullopt, "Message too large: 16777217 bytes"},
      {"not UTF-8", frame_length(3) + "\xFF\xFE\n", std::nullopt, "not valid UTF-8"},
      {"closed inside the length", std::string("\0\0", 2), std::nullopt, "closed after 2 of 4 bytes"},
      {"closed inside the payload", frame_length(10) + "abc", std::nullopt, "closed after 7 of 14 bytes"},
      {"closed at once", "", std::nullopt, "closed after 0 of 4 bytes"},
  };
  LocalEndpoint endpoint = bind("rx");
  std::size_t refused = 0;
  // The frame kept, or the reason of its refusal (both absent: neither came).
  struct Outcome {
    std::optional<std::string> kept;
    std::optional<std::string> refusal;
  };
  const auto outcome = [&] {
    const auto give_up = steady_clock::now() + 10s;
    while (steady_clock::now() < give_up) {
      if (endpoint.wait_for_arrivals(20)) {
        std::vector<Arrival> arrivals = endpoint.take_arrivals();
        EXPECT_EQ(arrivals.size(), 1u);
        arrivals[0].receipt.acknowledge();
        return Outcome{arrivals[0].text, std::nullopt};
      }
      if (const auto heard = refusals.wait_for(refused + 1, 0ms); heard.size() > refused) {
        refused = heard.size();
        return Outcome{std::nullopt, heard.back().reason};
      }
    }
    return Outcome{};
  };
  for (const bool close_at_once : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (close_at_once ? ", sender closes at once" : ", sender waits"));
      // A sender that waits after a cut frame would only be timed out.
      const bool cut = std::string_view(c.reason).starts_with("closed");
      if (cut && !close_at_once) continue;
      // A sender that closes at once may be gone before the endpoint asks
      // whose it was, and the system may have forgotten by then: it is
      // refused as nobody known, whatever it sent. Such a try says nothing of
      // the frame, and is made again.
      for (int attempt = 1;; ++attempt) {
        auto end = std::async(std::launch::async,
                              [&] { return testing::send_raw(address_of("rx"), c.wire, close_at_once); });
        const Outcome got = outcome();
        const testing::SenderEnd sender_end = end.get();
        if (close_at_once && got.refusal && got.refusal->find("nobody known") != std::string::npos && attempt < 10) {
          continue;
        }
        if (c.received) {
          EXPECT_EQ(got.kept, c.received) << got.refusal.value_or("");
          EXPECT_EQ(sender_end, close_at_once ? testing::SenderEnd::closed : testing::SenderEnd::acknowledged);
        } else {
          ASSERT_TRUE(got.refusal);
          EXPECT_NE(got.refusal->find(c.reason), std::string::npos) << *got.refusal;
          EXPECT_EQ(sender_end, close_at_once ? testing::SenderEnd::closed : testing::SenderEnd::reset);
        }
        break;
      }
    }
  }
  EXPECT_TRUE(endpoint.take_arrivals().empty());
}

TEST_F(EndpointTest, ARefusalNamesTheSenderOfAPayloadReadWhole) {
  LocalEndpoint endpoint = bind("names");
  EXPECT_EQ(testing::send_raw(address_of("names"), testing::wire_frame("__REPLY_TO__:bob\n\xFF\n"), false),
            testing::SenderEnd::reset);
  const auto heard = refusals.wait_for(1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].sender, "bob");
}

TEST_F(EndpointTest, AcceptsAPayloadOfExactlyTheLimit) {
  LocalEndpoint endpoint = bind("big");
  // Built before connecting, so that the read bound measures only the transfer.
  const std::string payload(kMaxFrameBytes, 'x');
  const std::string wire = frame_length(kMaxFrameBytes) + payload;
  std::thread sender([&] {
    TcpStream client = connect_to("big");
    EXPECT_TRUE(client.write_all(wire));
  });
  // What is checked is that the largest frame is taken, not how fast: under
  // a thread sanitizer on a loaded machine the transfer alone takes seconds.
  const auto received = receive(endpoint, 60s);
  sender.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size(), kMaxFrameBytes);
  EXPECT_TRUE(*received == payload);
}

// Stalled and idle peers are dropped each within its own bound, and delay
// nobody else meanwhile.
TEST_F(EndpointTest, StalledPeersAreResetWithinTheBoundWhileOthersGetThrough) {
  LocalEndpoint endpoint = bind("stall");
  std::vector<TcpStream> stalled;
  for (const std::string& partial : {std::string("\0\0", 2), frame_length(4) + "ab", std::string()}) {
    stalled.push_back(connect_to("stall"));
    ASSERT_TRUE(stalled.back().write_all(partial));
  }
  const auto started = steady_clock::now();
  std::thread sender([this] { EXPECT_EQ(send_to_agent(home.layout(), "stall", "a", "meanwhile").status, SendReceipt::Status::read); });
  EXPECT_EQ(receive(endpoint), "__REPLY_TO__:a\nmeanwhile\n");
  sender.join();
  // Taken while every stalled peer was still within its bound.
  EXPECT_TRUE(refusals.wait_for(0).empty());

  EXPECT_EQ(refusals.wait_for(stalled.size()).size(), stalled.size());
  EXPECT_GE(steady_clock::now() - started, kFrameReadBound - 100ms);
  for (TcpStream& client : stalled) {
    // The sender must not take the end for a read: the rest of its frame
    // could have followed, and an orderly end would count it as delivered.
    const auto answer = client.read_exact(1, steady_clock::now() + 2s);
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error() == platform::Errc::peer_closed_early);
  }
}

// The sender learns whether its message was kept: an acknowledged receipt
// is "read", a refused (or forgotten) one sends the message to the spool.
TEST_F(EndpointTest, OnlyAnAcknowledgedReceiptCountsAsRead) {
  enum class Decision { acknowledge, refuse, drop };
  struct Case {
    const char* name;
    Decision decision;
    SendReceipt::Status status;
  };
  const Case cases[] = {
      {"acknowledged", Decision::acknowledge, SendReceipt::Status::read},
      {"refused", Decision::refuse, SendReceipt::Status::queued},
      {"dropped undecided", Decision::drop, SendReceipt::Status::queued},
  };
  LocalEndpoint endpoint = bind("keeper");
  std::int64_t queued = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = std::async(std::launch::async, [this] { return send_to_agent(home.layout(), "keeper", "me", "note"); });
    ASSERT_TRUE(endpoint.wait_for_arrivals(5000));
    std::vector<Arrival> arrivals = endpoint.take_arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    if (c.decision == Decision::acknowledge) arrivals[0].receipt.acknowledge();
    if (c.decision == Decision::refuse) arrivals[0].receipt.refuse();
    arrivals.clear();
    const SendReceipt receipt = sent.get();
    EXPECT_EQ(receipt.status, c.status);
    if (receipt.status == SendReceipt::Status::queued) {
      EXPECT_EQ(receipt.waiting, ++queued);
    }
  }
  EXPECT_EQ(std::ssize(spooled("keeper")), queued);
}

TEST_F(EndpointTest, WaitReportsOnlyAReadyMessage) {
  LocalEndpoint endpoint = bind("wait");
  EXPECT_EQ(endpoint.poll_wait_ms(), 500u);
  const auto started = steady_clock::now();
  EXPECT_FALSE(endpoint.wait_for_arrivals(100));
  EXPECT_GE(steady_clock::now() - started, 90ms);
  EXPECT_FALSE(endpoint.wait_for_arrivals(-5));
  EXPECT_TRUE(endpoint.take_arrivals().empty());

  TcpStream client = connect_to("wait");
  EXPECT_FALSE(endpoint.wait_for_arrivals(100));  // connected, no frame yet
  ASSERT_TRUE(client.write_all(frame_length(0)));
  EXPECT_TRUE(endpoint.wait_for_arrivals(5000));
}

TEST_F(EndpointTest, TwoEndpointsHoldTheirOwnPortsAndRows) {
  const LocalEndpoint first = bind("one");
  const LocalEndpoint second = bind("two");
  const auto a = lookup_agent_address("one", home.layout().veskery());
  const auto b = lookup_agent_address("two", home.layout().veskery());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("127.0.0.1:")) << *a;
  EXPECT_TRUE(b->starts_with("127.0.0.1:")) << *b;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(lookup_agent_pid("one", home.layout().veskery()), platform::current_pid());
}

TEST_F(EndpointTest, BindReportsARegistryThatCannotBeWritten) {
  // A directory where the database's log should be makes every write fail,
  // the registry itself being sound.
  std::filesystem::create_directories(home.layout().veskery() / (std::string(kRegistryFileName) + "-wal"));
  const auto endpoint = LocalEndpoint::bind(home.layout(), "x", 500ms);
  ASSERT_FALSE(endpoint);
  EXPECT_TRUE(endpoint.error().starts_with("Failed to register address: ")) << endpoint.error();
}

// Something that can never be a registry (here a directory in its place) is
// set aside, and the row goes into a fresh one.
TEST_F(EndpointTest, BindSetsAsideARegistryThatCanNeverServe) {
  const std::filesystem::path registry = home.layout().veskery() / kRegistryFileName;
  std::filesystem::create_directories(registry / "inside");
  const auto endpoint = LocalEndpoint::bind(home.layout(), "x", 500ms);
  ASSERT_TRUE(endpoint) << endpoint.error();
  ASSERT_TRUE(endpoint->registry_aside());
  EXPECT_EQ(endpoint->registry_aside()->registry, registry);
  EXPECT_TRUE(std::filesystem::is_directory(endpoint->registry_aside()->aside / "inside"));
  EXPECT_NE(endpoint->registry_aside()->why.find("is a directory"), std::string::npos)
      << endpoint->registry_aside()->why;
  EXPECT_TRUE(lookup_agent_address("x", home.layout().veskery()));
}

// A registry that lost the row (removed, and made again by somebody else's
// registration, or not at all) gets it back; the row of a later listener of
// the id stays. A file made again right after the removal usually has the
// number of the one removed, so the row is what tells.
TEST_F(EndpointTest, KeepRegisteredPutsTheRowBackIntoARegistryThatLostIt) {
  enum class Then { made_again, left_removed, later_listener };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {
      {"made again", Then::made_again},
      {"left removed", Then::left_removed},
      {"a later listener's row", Then::later_listener},
  };
  const std::filesystem::path veskery = home.layout().veskery();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalEndpoint endpoint = bind("kept");
    const std::string address = address_of("kept");
    for (const char* side : {"", "-wal", "-shm"}) {
      std::filesystem::remove(veskery / (std::string(kRegistryFileName) + side));
    }
    if (c.then == Then::made_again) {
      ASSERT_TRUE(register_agent("other", "127.0.0.1:1", veskery));
    } else if (c.then == Then::later_listener) {
      ASSERT_TRUE(register_agent("kept", "127.0.0.1:2", veskery));
    }

    EXPECT_TRUE(endpoint.keep_registered());
    EXPECT_EQ(lookup_agent_address("kept", veskery), c.then == Then::later_listener ? "127.0.0.1:2" : address);
    if (c.then == Then::made_again) {
      EXPECT_EQ(lookup_agent_address("other", veskery), "127.0.0.1:1");
    }
    // A row that is there already is left as it is.
    EXPECT_TRUE(endpoint.keep_registered());
    EXPECT_EQ(lookup_agent_address("kept", veskery), c.then == Then::later_listener ? "127.0.0.1:2" : address);

    endpoint.unregister();
    if (c.then == Then::later_listener) {
      ASSERT_TRUE(unregister_agent("kept", veskery));
    }
    // Once unregistered, it never registers again.
    EXPECT_FALSE(endpoint.keep_registered());
    EXPECT_EQ(lookup_agent_address("kept", veskery), std::nullopt);
    ASSERT_TRUE(unregister_agent("other", veskery));
  }
}

// An endpoint removes only its own row and marks only its own record: once a
// later listener of the id has registered (one started with --takeover),
// neither unregistering, retiring nor closing touches that listener's.
TEST_F(EndpointTest, ClosingRetiresOnlyAnEndpointThatIsStillRegistered) {
  enum class Before { nothing, unregister, retire, move_away, taken_over };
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
      {"taken over while registered", Before::taken_over, false},
  };
  const std::string id = "closing";
  const auto record_path = info_file_of(home.layout().listener_dir(id));
  std::filesystem::create_directories(record_path.parent_path());
  const auto record = [&] { return read_listener_record(record_path).value().pid; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_listener_record(record_path, InfoJson::create(id, "listen", platform::current_pid(), "s",
                                                        ListenerState::listener, std::nullopt, std::nullopt));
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
        case Before::taken_over:
          break;
      }
      if (c.before == Before::taken_over) {
        ASSERT_TRUE(register_agent(id, "127.0.0.1:1", home.layout().veskery()));
        write_listener_record(record_path, InfoJson::create(id, "listen", 4343, "s", ListenerState::listener,
                                                            std::nullopt, std::nullopt));
        endpoint.unregister();
        endpoint.retire();
      }
      if (c.before == Before::unregister || c.before == Before::retire) {
        EXPECT_TRUE(endpoint.unregistered());
        EXPECT_EQ(lookup_agent_address(id, home.layout().veskery()), std::nullopt);
        EXPECT_EQ(record() == PidValue::text("BUSY"), c.busy_after_step);
        // A connection made before the row went can still be taken.
        ASSERT_TRUE(queued.write_all(frame_length(3) + "hi\n"));
        EXPECT_EQ(receive(endpoint), "hi\n");
        // Someone else takes the id; closing must leave their row and record.
        ASSERT_TRUE(register_agent(id, "127.0.0.1:1", home.layout().veskery()));
        write_listener_record(record_path, InfoJson::create(id, "listen", 4343, "s", ListenerState::listener,
                                                            std::nullopt, std::nullopt));
      }
    }
    switch (c.before) {
      case Before::nothing:
        EXPECT_EQ(lookup_agent_address(id, home.layout().veskery()), std::nullopt);
        EXPECT_EQ(record(), PidValue::text("BUSY"));
        break;
      case Before::unregister:
      case Before::retire:
      case Before::taken_over:
        EXPECT_EQ(lookup_agent_address(id, home.layout().veskery()), "127.0.0.1:1");
        EXPECT_EQ(record(), PidValue::number(4343));
        break;
      case Before::move_away:
        EXPECT_TRUE(lookup_agent_address(id, home.layout().veskery()));
        EXPECT_EQ(record(), PidValue::number(platform::current_pid()));
        moved_to.reset();
        EXPECT_EQ(lookup_agent_address(id, home.layout().veskery()), std::nullopt);
        EXPECT_EQ(record(), PidValue::text("BUSY"));
        break;
    }
  }
}

TEST_F(EndpointTest, SendDeliversToARegisteredEndpoint) {
  LocalEndpoint endpoint = bind("peer");
  auto sent = std::async(std::launch::async, [this] { return send_to_agent(home.layout(), "peer", "me", "hello"); });
  EXPECT_EQ(receive(endpoint), "__REPLY_TO__:me\nhello\n");
  EXPECT_EQ(sent.get().status, SendReceipt::Status::read);
  EXPECT_TRUE(spooled("peer").empty());
}

TEST_F(EndpointTest, SendWithoutARowQueuesInTheRecipientsPerch) {
  const SendReceipt first = send_to_agent(home.layout(), "absent", "me", "queued");
  EXPECT_EQ(first.status, SendReceipt::Status::queued);
  EXPECT_EQ(first.waiting, 1);
  EXPECT_EQ(send_to_agent(home.layout(), "absent", "me", "again").waiting, 2);
  send_to_agent(home.layout(), "absent-psyche", "", "nested");
  const auto rows = spooled("absent");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_id, "me");
  EXPECT_EQ(rows[0].body, "queued");
  EXPECT_TRUE(std::filesystem::exists(home.layout().perch("absent").dir / kHasMessagesFlag));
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
    ASSERT_TRUE(register_agent(c.id, c.address, home.layout().veskery()));
    set_registered_pid(c.id, c.pid_alive ? platform::current_pid() : unused_pid());
    send_to_agent(home.layout(), c.id, "me", "body");
    EXPECT_EQ(lookup_agent_address(c.id, home.layout().veskery()).has_value(), c.row_kept) << c.id;
    const auto rows = spooled(c.id);
    ASSERT_EQ(rows.size(), 1u) << c.id;
    EXPECT_EQ(rows[0].body, "body");
    EXPECT_TRUE(std::filesystem::exists(home.layout().perch(c.id).dir / kHasMessagesFlag)) << c.id;
  }
}

// Helper: a program that is no listener, holding a port and answering every
// connection by reading what comes and ending it in order (as many servers
// do, to any request). Writes its address to args[0], and the number of
// bytes it was sent to args[0] + ".bytes" after each connection.
int stranger_listening(const std::vector<std::string>& args) {
  if (args.size() != 1) return 100;
  TcpListener listener = TcpListener::bind_loopback(16).value();
  testing::write_text(args[0] + ".tmp", listener.local_address().value());
  std::filesystem::rename(args[0] + ".tmp", args[0]);
  std::size_t bytes = 0;
  for (;;) {
    if (!listener.wait_readable(1s)) continue;
    auto stream = listener.accept();
    if (!stream) continue;
    std::array<char, 4096> buffer;
    const auto until = steady_clock::now() + 5s;
    while (steady_clock::now() < until) {
      const auto got = stream->read_some(buffer);
      if (got && *got == 0) break;
      if (got) bytes += *got;
      if (!got) std::this_thread::sleep_for(10ms);
    }
    // Put in place whole: the test reads it as soon as it is there.
    testing::write_text(args[0] + ".bytes.tmp", std::to_string(bytes));
    std::filesystem::rename(args[0] + ".bytes.tmp", args[0] + ".bytes");
  }
}
const testing::HelperRegistration stranger_helper("stranger_listening", &stranger_listening);

// A registry row outlives a listener that died; its port may pass to another
// program, or to another listener. The row counts only while its own process
// holds the port: otherwise the message is queued for the row's id, the row
// is dropped, and the program on the port is sent nothing.
TEST_F(EndpointTest, SendToARowWhosePortAStrangerHoldsQueuesAndDropsTheRow) {
  const std::filesystem::path address_file = home.root() / "stranger-address";
  testing::HelperProcess stranger("stranger_listening", {address_file.string()});
  ASSERT_TRUE(stranger.started());
  const auto give_up = steady_clock::now() + 10s;
  while (!std::filesystem::exists(address_file) && steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
  const std::string address = testing::read_text(address_file);

  struct Case {
    const char* id;
    std::int64_t row_pid;
  };
  const Case cases[] = {
      {"dead-listener", unused_pid()},            // its listener died, a stranger took the port
      {"live-elsewhere", platform::current_pid()},  // its process lives but holds no such port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(register_agent(c.id, address, home.layout().veskery()));
    set_registered_pid(c.id, c.row_pid);
    const SendReceipt receipt = send_to_agent(home.layout(), c.id, "me", "for the listener only");
    EXPECT_EQ(receipt.status, SendReceipt::Status::queued);
    EXPECT_EQ(lookup_agent_address(c.id, home.layout().veskery()), std::nullopt);
    const auto rows = spooled(c.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "for the listener only");
  }
  const std::filesystem::path bytes_file = address_file.string() + ".bytes";
  while (!std::filesystem::exists(bytes_file) && steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(testing::read_text(bytes_file), "0");
}

TEST_F(EndpointTest, SendReportsASpoolThatCannotBeWritten) {
  // A directory where the database file should be makes it unopenable.
  std::filesystem::create_directories(home.layout().perch("broken").dir / kSpoolFileName);
  const SendReceipt receipt = send_to_agent(home.layout(), "broken", "me", "lost?");
  EXPECT_EQ(receipt.status, SendReceipt::Status::failed);
  ASSERT_TRUE(receipt.error);
  EXPECT_NE(receipt.error->context.find("cannot queue"), std::string::npos) << receipt.error->context;
}

TEST_F(EndpointTest, AFrameTheRecipientNeverKeepsIsQueued) {
  std::optional<LocalEndpoint> endpoint = bind("closing");
  std::thread sender([this] { EXPECT_EQ(send_to_agent(home.layout(), "closing", "me", "unread").status, SendReceipt::Status::queued); });
  // Close the endpoint while the message waits to be taken.
  ASSERT_TRUE(endpoint->wait_for_arrivals(5000));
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
  std::vector<std::vector<SendReceipt>> receipts(kSenders, std::vector<SendReceipt>(kEach));
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([this, s, &senders_done, &receipts] {
      for (int m = 0; m < kEach; ++m) receipts[s][m] = send_to_agent(home.layout(), "hub", "s" + std::to_string(s), std::to_string(m));
      ++senders_done;
    });
  }

  std::vector<ReplyTo> received;
  const auto give_up = steady_clock::now() + 60s;
  while (std::ssize(received) < kReceiveBeforeClosing && senders_done < kSenders && steady_clock::now() < give_up) {
    if (!endpoint->wait_for_arrivals(100)) continue;
    for (Arrival& arrival : endpoint->take_arrivals()) {
      received.push_back(split_reply_to(arrival.text));
      arrival.receipt.acknowledge();
    }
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
      // Under this much contention a fallback write can meet the spool's lock
      // for longer than its wait; the sender is then told, and nothing of it
      // was kept. Every other message arrived exactly once.
      const SendReceipt& receipt = receipts[s][m];
      const int expected = receipt.status == SendReceipt::Status::failed ? 0 : 1;
      EXPECT_EQ(seen[key], expected) << key.first << " " << key.second << " status "
                                     << static_cast<int>(receipt.status) << " "
                                     << (receipt.error ? receipt.error->context : std::string());
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach));  // nothing that nobody sent
}

constexpr int kUnprivilegedUid = 65534;

// Helper: sends one frame as another user. Arguments: the address, "close"
// or "wait". The exit status is the SenderEnd.
int send_as_other_user(const std::vector<std::string>& args) {
  if (args.size() != 2) return 100;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedUid) != 0 || ::setuid(kUnprivilegedUid) != 0) return 101;
  return static_cast<int>(
      testing::send_raw(args[0], testing::wire_frame("__REPLY_TO__:intruder\nlet me in\n"), args[1] == "close"));
}
const testing::HelperRegistration other_user_helper("send_as_other_user", &send_as_other_user);

// Another user never gets through, whether it waits for the answer or closes
// at once hoping that its owner is forgotten before anyone asks.
TEST_F(EndpointTest, AnotherUserIsRefusedWithAResetWhileOurOwnGetThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LocalEndpoint endpoint = bind("guarded");
  const std::string address = address_of("guarded");
  std::size_t refused = 0;
  for (const char* mode : {"wait", "close"}) {
    SCOPED_TRACE(mode);
    testing::HelperProcess intruder("send_as_other_user", {address, mode});
    ASSERT_TRUE(intruder.started());
    // The reset can come so fast that the intruder's connect already fails.
    const auto end = static_cast<testing::SenderEnd>(intruder.wait());
    EXPECT_TRUE(end == testing::SenderEnd::not_connected ||
                end == (std::string_view(mode) == "close" ? testing::SenderEnd::closed : testing::SenderEnd::reset))
        << testing::to_string(end);
    const auto heard = refusals.wait_for(++refused);
    ASSERT_EQ(heard.size(), refused);
    EXPECT_NE(heard.back().reason.find("another user"), std::string::npos) << heard.back().reason;

    auto control = std::async(std::launch::async, [this] { return send_to_agent(home.layout(), "guarded", "friend", "hello"); });
    EXPECT_EQ(receive(endpoint), "__REPLY_TO__:friend\nhello\n");
    EXPECT_EQ(control.get().status, SendReceipt::Status::read);
  }
  EXPECT_TRUE(endpoint.take_arrivals().empty());
}

}  // namespace
}  // namespace tandrel
