// The intake's bounds: connections held (being read, or handed on and not
// yet kept) and the bytes their frames announce. Past either, a new
// connection or a frame that would not fit is reset at once, told once; when
// room frees, connections are taken again, and that is told once too.
#include "common/wire/message_intake.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "common/wire/frame_decoder.h"
#include "support/raw_sender.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using platform::TcpListener;
using platform::TcpStream;
using std::chrono::steady_clock;
using testing::SenderEnd;
using testing::frame_length;

// What the intake's hooks heard, in order.
class Heard {
 public:
  IntakeHooks hooks() {
    IntakeHooks hooks;
    hooks.on_refused = [this](const Refusal& refusal) { add("refused: " + refusal.reason); };
    hooks.on_limit = [this](const LimitNotice& notice) {
      add(notice.reached ? "full: " + notice.what : "room: " + std::to_string(notice.reset) + " reset");
    };
    return hooks;
  }
  // Waits until count notices were heard; all of them so far.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return notices_.size() >= count; });
    return notices_;
  }

 private:
  void add(std::string notice) {
    std::lock_guard lock(mutex_);
    notices_.push_back(std::move(notice));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> notices_;
};

class MessageIntakeLimits : public ::testing::Test {
 protected:
  void start(IntakeLimits limits, std::chrono::milliseconds read_bound = 10s) {
    TcpListener listener = TcpListener::bind_loopback(64, true).value();
    address_ = listener.local_address().value();
    intake_ = std::move(MessageIntake::start(std::move(listener), read_bound, heard_.hooks(), limits).value());
  }

  TcpStream connect() const {
    return TcpStream::connect(platform::parse_socket_address(address_).value(), 2s).value();
  }

  std::future<SenderEnd> send(std::string wire) const {
    return std::async(std::launch::async, [this, wire] { return testing::send_raw(address_, wire, false, 5s); });
  }

  // The next arrivals, waited for up to 5 s.
  std::vector<Arrival> arrivals() {
    const auto give_up = steady_clock::now() + 5s;
    while (steady_clock::now() < give_up) {
      if (intake_->wait(100ms)) return intake_->take();
    }
    return {};
  }

  // Whether the peer's connection was reset by the intake (rather than left
  // waiting for an answer).
  static bool was_reset(TcpStream& peer) {
    const auto answer = peer.read_exact(1, steady_clock::now() + 5s);
    return !answer && answer.error() == std::errc::connection_reset;
  }

  Heard heard_;
  std::string address_;
  std::unique_ptr<MessageIntake> intake_;
};

// Held connections count until their message is kept: silent peers and an
// arrival not yet acknowledged fill the bound alike.
TEST_F(MessageIntakeLimits, ConnectionsPastTheBoundAreResetUntilOneEnds) {
  start(IntakeLimits{2, 1 << 20});
  TcpStream silent = connect();
  auto first = send(testing::wire_frame("first"));
  std::vector<Arrival> taken = arrivals();
  ASSERT_EQ(taken.size(), 1u);

  for (int i = 0; i < 2; ++i) {
    // The reset can come so fast that the connect itself fails.
    const SenderEnd end = send(testing::wire_frame("turned away")).get();
    EXPECT_TRUE(end == SenderEnd::reset || end == SenderEnd::not_connected) << testing::to_string(end);
  }
  EXPECT_EQ(heard_.wait_for(1), std::vector<std::string>{"full: 2 connections"});

  taken[0].receipt.acknowledge();
  EXPECT_EQ(first.get(), SenderEnd::acknowledged);
  auto after = send(testing::wire_frame("after"));
  taken = arrivals();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].text, "after");
  taken[0].receipt.acknowledge();
  EXPECT_EQ(after.get(), SenderEnd::acknowledged);
  EXPECT_EQ(heard_.wait_for(2), (std::vector<std::string>{"full: 2 connections", "room: 2 reset"}));
}

// A frame counts with the length it announces as soon as that is known: one
// that would not fit beside what is held is refused before its bytes come.
TEST_F(MessageIntakeLimits, AFrameThatWouldPassTheByteBoundIsResetAtOnce) {
  start(IntakeLimits{16, 1000});
  TcpStream large = connect();
  ASSERT_TRUE(large.write_all(frame_length(600) + "only a start"));
  std::this_thread::sleep_for(100ms);  // the intake has read the length

  TcpStream too_large = connect();
  ASSERT_TRUE(too_large.write_all(frame_length(600)));
  EXPECT_TRUE(was_reset(too_large));
  const auto notices = heard_.wait_for(2);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "full: 1000 bytes of messages not yet kept");
  EXPECT_NE(notices[1].find("refused: the listener holds"), std::string::npos) << notices[1];

  // What fits still gets through.
  auto small = send(testing::wire_frame(std::string(300, 's')));
  std::vector<Arrival> taken = arrivals();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].text.size(), 300u);
  taken[0].receipt.acknowledge();
  EXPECT_EQ(small.get(), SenderEnd::acknowledged);
}

}  // namespace
}  // namespace tandrel
