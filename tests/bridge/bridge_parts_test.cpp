// The bridge's parts over a link without a server: what leaves the outbox,
// what is kept of what comes, and what the senders are told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/fake_link.h"
#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/base/file_meta.h"
#include "common/store/history.h"
#include "common/store/spool.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "vesk/bridge/arrival_keeper.h"
#include "vesk/bridge/bridge_files.h"
#include "vesk/bridge/outbox_publisher.h"
#include "vesk/bridge/receipt_intake.h"
#include "vesk/bridge/shown_watch.h"
#include "vesk/bridge/subjects.h"
#include "vesk/bridge/wire.h"

namespace tandrel::bridge {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Gives each test a home, an outbox opened inside it and a link that records what is published.
// Tests of sending act as laptop with messages for devbox; tests of arrivals act as devbox and
// queue what laptop would have sent.
class BridgeParts : public ::testing::Test {
 protected:
  BridgeParts() {
    auto opened = Outbox::open(home.layout().bridge().outbox);
    EXPECT_TRUE(opened) << opened.error().message();
    outbox.emplace(std::move(*opened));
  }

  // Adds a waiting message from api to web on devbox. The id names the entry in the outbox, while
  // msg_id is the id that the history knows it by, empty unless a test needs it. ASSERT_TRUE
  // leaves only this helper, so the test itself goes on after a failure.
  void add(const std::string& id, std::string body = "hello", std::string msg_id = {}) {
    OutboxMessage message{0,  id,   "devbox", "web", "api", std::move(body), 1000, DeliveryState::waiting,
                          {}, 1000, std::move(msg_id), {}};
    ASSERT_TRUE(outbox->add(message));
  }
  // value() throws when the outbox has no such entry, so a mistyped id fails the test instead of
  // reading a default state.
  DeliveryState state(const std::string& id) { return outbox->find(id).value().state; }

  // A message from laptop for an id of this machine (devbox).
  static std::string from_laptop(const std::string& id, const std::string& to, const std::string& body,
                                 const std::string& msg_id = {}, const std::string& re = {}) {
    return message_json(WireMessage{id, "api", "laptop", to, "devbox", body, 1, msg_id, re});
  }
  // The receipts published so far, read back.
  std::vector<WireReceipt> receipts() {
    std::vector<WireReceipt> read;
    for (const Publication& publication : link.published) {
      // Payloads that are not receipts are skipped, and a payload with several receipts adds each
      // of them, so the size of the result counts receipts, not publications.
      if (auto batch = parse_receipts(publication.payload)) read.insert(read.end(), batch->begin(), batch->end());
    }
    return read;
  }
  // Creating the perch directory is what makes an id known to the arrival side; without it a
  // message for that id is refused.
  void make_known(const std::string& id) { ASSERT_TRUE(platform::create_directories(home.layout().perch(id).dir, true)); }

  // Declared before the outbox, so it is destroyed after it and the store is closed while its
  // directory still exists.
  testing::TestHome home;
  testing::FakeLink link;
  std::optional<Outbox> outbox;
  ScopedOutputCapture console;
};

// The outbox id travels as the publication's message id, and the subject is put together from
// machine and recipient: devbox and web give vesk.msg.devbox.web. The sending host is the name
// handed to the publisher, not a field of the stored message.
TEST_F(BridgeParts, TheOutboxGoesOutInOrderWithItsIds) {
  add("m1", "one");
  add("m2", "two");
  OutboxPublisher publisher(*outbox, link, "laptop", home.layout().history());
  const DrainResult drained = publisher.drain();
  EXPECT_EQ(drained.stored, 2);
  EXPECT_FALSE(drained.held);
  ASSERT_THAT(link.published, SizeIs(2));
  EXPECT_EQ(link.published[0].message_id, "m1");
  EXPECT_EQ(link.published[0].subject, "vesk.msg.devbox.web");
  const auto sent = parse_message(link.published[1].payload);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, "two");
  EXPECT_EQ(sent->from_host, "laptop");
  EXPECT_EQ(state("m1"), DeliveryState::stored);
}

// Covers the three ways a drain can go: one publication fails, all succeed, or the link is down
// from the start. In the first, m1 is already stored when m2 fails, so held carries the reason and
// m2 alone stays waiting.
TEST_F(BridgeParts, WhatTheServerDidNotAcknowledgeWaitsAndGoesAgainUnderItsOwnId) {
  add("m1");
  add("m2");
  link.answer = [](const Publication& publication) {
    return publication.message_id == "m2" ? Published{false, "no answer from the server within 2000 ms"}
                                          : Published{true, {}};
  };
  OutboxPublisher publisher(*outbox, link, "laptop", home.layout().history());
  const DrainResult held = publisher.drain();
  ASSERT_TRUE(held.held);
  EXPECT_THAT(*held.held, HasSubstr("no answer"));
  EXPECT_EQ(state("m1"), DeliveryState::stored);
  EXPECT_EQ(state("m2"), DeliveryState::waiting);

  // Without an answer function the fake acknowledges everything. The record is cleared so that the
  // size below counts the second drain alone, which shows that m1 is not published again.
  link.answer = nullptr;
  link.published.clear();
  EXPECT_FALSE(publisher.drain().held);
  ASSERT_THAT(link.published, SizeIs(1));
  EXPECT_EQ(link.published[0].message_id, "m2");

  add("m3");
  // With the link down the message stays waiting and the reason is reported through held, so a
  // later drain can still send it.
  link.is_connected = false;
  EXPECT_THAT(publisher.drain().held.value_or(""), HasSubstr("cannot be reached"));
  EXPECT_EQ(state("m3"), DeliveryState::waiting);
}

// The body of 2000 bytes can never fit the limit of 1024, so waiting would not help: the entry is
// refused, and the drain does not count as held. The small message behind it still goes out.
TEST_F(BridgeParts, AMessageLargerThanTheServerTakesIsRefusedAtOnce) {
  add("big", std::string(2000, 'x'));
  add("small");
  link.payload_limit = 1024;
  OutboxPublisher publisher(*outbox, link, "laptop", home.layout().history());
  EXPECT_FALSE(publisher.drain().held);
  EXPECT_EQ(state("big"), DeliveryState::refused);
  EXPECT_THAT(outbox->find("big")->detail, HasSubstr("larger than the server takes"));
  EXPECT_EQ(state("small"), DeliveryState::stored);
  // A run of 100 x would mean that the refusal printed the body on the error output.
  EXPECT_THAT(console.err(), Not(HasSubstr(std::string(100, 'x'))));
}

// Acknowledging tells the server to forget the message, so it may happen only once the spool holds
// it. The second half sends the same wire id again, which has to be acknowledged too, or it would
// keep coming back.
TEST_F(BridgeParts, AnArrivalIsKeptOnceAndAcknowledgedOnlyOnceKept) {
  make_known("web");
  const auto first = link.queue(Consumer::messages, from_laptop("id-1", "web", "across"));
  ArrivalKeeper keeper(home.layout(), "devbox", *outbox, link);
  EXPECT_EQ(keeper.take(link.take(Consumer::messages)), 1u);
  EXPECT_EQ(first->acknowledged, 1);
  const std::filesystem::path spool = home.layout().perch("web").dir;
  auto rows = read_pending(spool, now_secs());
  ASSERT_TRUE(rows);
  ASSERT_THAT(rows->messages, ElementsAre(Field(&PendingRow::event, Field(&Event::body, "across"))));
  // The sender's id and machine are joined into one address, the form that split_address takes
  // apart.
  EXPECT_EQ(rows->messages[0].event.from_id, "api@laptop");
  EXPECT_EQ(rows->messages[0].event.kind, EventKind::message);
  // A kept arrival is also put on the watch list, from which its sender is later told how far it
  // got.
  EXPECT_THAT(*outbox->watched(), ElementsAre(Field(&WatchedArrival::id, "id-1")));

  // Sent again (an acknowledgement the server lost): acknowledged, not kept
  // a second time.
  const auto again = link.queue(Consumer::messages, from_laptop("id-1", "web", "across"));
  keeper.take(link.take(Consumer::messages));
  EXPECT_EQ(again->acknowledged, 1);
  EXPECT_THAT(read_pending(spool, now_secs())->messages, SizeIs(1));
}

// The wire id and the message id are separate: the first message carries both, and also the id it
// answers. The second has a wire id only, and its message id stays empty in the spool instead of
// being derived from the wire id.
TEST_F(BridgeParts, AnArrivalKeepsTheIdsItsSenderGaveIt) {
  make_known("web");
  link.queue(Consumer::messages, from_laptop("k3v9x2m-aaaaaaaaa", "web", "an answer", "k3v9x2m", "7hq2m4n"));
  link.queue(Consumer::messages, from_laptop("k3m2x7aa9bq4wz5d", "web", "from an older bridge"));
  ArrivalKeeper keeper(home.layout(), "devbox", *outbox, link);
  EXPECT_EQ(keeper.take(link.take(Consumer::messages)), 2u);
  const auto rows = read_pending(home.layout().perch("web").dir, now_secs());
  ASSERT_TRUE(rows);
  ASSERT_THAT(rows->messages, SizeIs(2));
  EXPECT_EQ(rows->messages[0].event.msg_id, "k3v9x2m");
  EXPECT_EQ(rows->messages[0].event.re, "7hq2m4n");
  EXPECT_EQ(rows->messages[1].event.msg_id, "") << "its listener gives it one";
  EXPECT_EQ(rows->messages[1].event.re, "");
}

// Three messages are reserved in the history and added to the outbox, then one batch of receipts
// gives each a different fate. It shows that take_receipts updates the history beside the outbox.
TEST_F(BridgeParts, ReceiptsMoveTheMessageInTheSendersHistoryToo) {
  const std::filesystem::path history = home.layout().history();
  const auto reserve = [&](const std::string& body) {
    HistoryMessage message;
    message.from_id = "api";
    message.to_id = "web@devbox";
    message.body = body;
    auto id = reserve_message(history, message, 100);
    // ASSERT_TRUE needs a function that returns void, so this lambda uses EXPECT_TRUE and falls
    // back to an empty id.
    EXPECT_TRUE(id);
    return id.value_or("");
  };
  const std::string shown = reserve("to be shown");
  const std::string queued = reserve("to wait");
  const std::string refused = reserve("to nobody");
  // The outbox id is the history's id with a suffix, and the plain id is passed beside it. The
  // receipts below name the longer one, so the update has to find its way from the outbox entry
  // back to the history.
  add(shown + "-aaaaaaaaa", "to be shown", shown);
  add(queued + "-aaaaaaaaa", "to wait", queued);
  add(refused + "-aaaaaaaaa", "to nobody", refused);
  link.queue(Consumer::receipts, receipts_json({{shown + "-aaaaaaaaa", DeliveryState::shown, {}, "devbox", 5},
                                                {queued + "-aaaaaaaaa", DeliveryState::queued, {}, "devbox", 5},
                                                {refused + "-aaaaaaaaa", DeliveryState::refused, "no", "devbox", 5}}));
  take_receipts(*outbox, history, "laptop", link.take(Consumer::receipts));
  const auto state_of = [&](const std::string& id) -> std::optional<MessageState> {
    const auto found = find_message(history, id);
    // A failed read and a message that is not there both come out as nullopt.
    if (!found || !*found) return std::nullopt;
    return last_state(**found);
  };
  EXPECT_EQ(state_of(shown), MessageState::shown);
  EXPECT_EQ(state_of(queued), MessageState::queued);
  EXPECT_EQ(state_of(refused), std::nullopt) << "nobody holds it";

  // Answered, as its recipient's reply is recorded when a listener here
  // shows it.
  HistoryMessage answer;
  answer.msg_id = "7hq2m4n";
  answer.from_id = "web@devbox";
  answer.to_id = "api";
  answer.body = "done";
  // Naming the earlier message here is what moves it on to answered once the reply is recorded as
  // shown.
  answer.re = shown;
  ASSERT_TRUE(record_shown(history, {answer}, 200));
  EXPECT_EQ(state_of(shown), MessageState::answered);
}

// The sender has to hear of a refusal before the message is acknowledged, since after that the
// server would not bring it again and the sender would never learn of it. The first take fails to
// publish the receipt, the second succeeds.
TEST_F(BridgeParts, ARefusalIsToldBeforeTheMessageGoes) {
  const auto unknown = link.queue(Consumer::messages, from_laptop("id-9", "nobody", "x"));
  link.answer = [](const Publication&) { return Published{false, "disconnected"}; };
  ArrivalKeeper keeper(home.layout(), "devbox", *outbox, link);
  keeper.take(link.take(Consumer::messages));
  EXPECT_EQ(unknown->acknowledged, 0) << "its sender could not be told: the server sends it again";

  link.answer = nullptr;
  link.published.clear();
  const auto again = link.queue(Consumer::messages, from_laptop("id-9", "nobody", "x"));
  keeper.take(link.take(Consumer::messages));
  EXPECT_EQ(again->acknowledged, 1);
  ASSERT_THAT(receipts(), SizeIs(1));
  EXPECT_EQ(receipts()[0].state, DeliveryState::refused);
  EXPECT_EQ(receipts()[0].detail, "no such id on devbox");
  EXPECT_EQ(link.published[0].subject, "vesk.rcpt.laptop");
  EXPECT_FALSE(metadata_readable(home.layout().perch("nobody").dir)) << "nothing is made for an unknown id";

  // A payload that cannot be parsed names no sender to tell, and sending it again would not help,
  // so it is acknowledged and reported on the error output.
  const auto garbage = link.queue(Consumer::messages, "not a message of ours");
  keeper.take(link.take(Consumer::messages));
  EXPECT_EQ(garbage->acknowledged, 1);
  EXPECT_THAT(console.err(), HasSubstr("BRIDGE-UNREADABLE:devbox"));
}

// The published list is never cleared in this test, so the sizes add up: one receipt after the
// first look, still one after the second, two once the message is shown.
TEST_F(BridgeParts, SendersAreToldQueuedThenShownFromTheSpoolsMarks) {
  make_known("web");
  link.queue(Consumer::messages, from_laptop("id-1", "web", "across"));
  ArrivalKeeper keeper(home.layout(), "devbox", *outbox, link);
  keeper.take(link.take(Consumer::messages));
  ShownWatch watch(home.layout(), "devbox", *outbox, link);

  // No listener runs for web: it waits in the spool.
  EXPECT_EQ(watch.look().watched, 1u);
  ASSERT_THAT(receipts(), SizeIs(1));
  EXPECT_EQ(receipts()[0].state, DeliveryState::queued);
  watch.look();
  EXPECT_THAT(receipts(), SizeIs(1)) << "queued is told once";

  // Its listener shows it later.
  const std::filesystem::path spool = home.layout().perch("web").dir;
  auto rows = read_pending(spool, now_secs());
  // Setting the mark in the spool by hand stands in for a listener. The next look finds it, tells
  // the sender and takes the arrival off the watch list, so nothing is left to watch.
  ASSERT_TRUE(mark_delivered(spool, {rows->messages[0].id}, now_secs()));
  EXPECT_EQ(watch.look().watched, 0u);
  ASSERT_THAT(receipts(), SizeIs(2));
  EXPECT_EQ(receipts()[1].state, DeliveryState::shown);
  EXPECT_THAT(*outbox->watched(), IsEmpty());
}

// The receipts for m1 come out of order: shown, stamped 5, is followed by queued, stamped 4. The
// late one must not move the message back.
TEST_F(BridgeParts, ReceiptsMoveTheOutboxForward) {
  add("m1");
  add("m2");
  link.queue(Consumer::receipts, receipts_json({{"m1", DeliveryState::shown, {}, "devbox", 5}}));
  const auto batch = link.queue(Consumer::receipts, receipts_json({{"m1", DeliveryState::queued, {}, "devbox", 4},
                                                                   {"m2", DeliveryState::refused, "no such id", "devbox", 5}}));
  // The count is of receipts read, one from the first payload and two from the second, and
  // includes the late one that changes nothing.
  EXPECT_EQ(take_receipts(*outbox, home.layout().history(), "laptop", link.take(Consumer::receipts)), 3u);
  EXPECT_EQ(state("m1"), DeliveryState::shown);
  EXPECT_EQ(state("m2"), DeliveryState::refused);
  // A payload is acknowledged once as a whole, however many receipts it holds.
  EXPECT_EQ(batch->acknowledged, 1);
}

}  // namespace
}  // namespace tandrel::bridge
