/*
 * Checks the bridge's texts and ids without any network. Messages, receipts and presences are
 * written to JSON and parsed back, so writer and parser are held to each other, while handwritten
 * texts pin what the parser forgives and what it refuses. The remaining tests fix the order of
 * delivery states and the form of carrier ids.
 */
#include "vesk/bridge/wire.h"

#include <gtest/gtest.h>

#include <set>

#include "vesk/bridge/delivery_state.h"
#include "vesk/bridge/carrier_id.h"

namespace tandrel::bridge {
namespace {

TEST(Wire, EachTextReadsBackAsWritten) {
  // The body has a line break, quotes and markup, which must survive JSON escaping, and the time,
  // 1700000000123, does not fit in 32 bits.
  const WireMessage message{"k3v9x2m-a9bq4wz5d", "api",     "laptop", "web", "devbox", "line one\n\"quoted\" <b>&</b>",
                            1'700'000'000'123,   "k3v9x2m", "7hq2m4n"};
  EXPECT_EQ(parse_message(message_json(message)), message);
  const std::vector<WireReceipt> receipts = {{"k3m2x7aa9bq4wz5d", DeliveryState::refused, "no such id on devbox",
                                              "devbox", 42},
                                             {"m2", DeliveryState::shown, "", "devbox", 43}};
  EXPECT_EQ(parse_receipts(receipts_json(receipts)), receipts);
  // One listener has the third field and lacks the fourth, the other the reverse, so each optional
  // is read back both present and absent.
  const Presence presence{"devbox", "1.11.24", 1, 2,
                          {{"web", false, 1'700'000'000, std::nullopt}, {"api", true, std::nullopt, "1.12.0"}}};
  EXPECT_EQ(parse_presence(presence_json(presence)), presence);
  EXPECT_EQ(shown_sender(message), "api@laptop");
}

TEST(Wire, AMessageIdTheSenderDidNotGiveReadsAsNone) {
  // From a bridge that sent no ids; and ids that are no message ids, which
  // would otherwise reach a record's attribute.
  const auto older = parse_message(
      R"({"id":"k3m2x7aa9bq4wz5d","from":"a","from_host":"h","to":"b","to_host":"h","body":"b","sent_ms":1})");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->msg_id, "");
  EXPECT_EQ(older->re, "");
  // The msg_id holds a quote and re is a number. Both read as empty and the message still stands,
  // whereas a number as the body makes the whole parse fail.
  const auto odd = parse_message(R"({"id":"x","from":"a","from_host":"h","to":"b","to_host":"h","body":"b",)"
                                 R"("sent_ms":1,"msg_id":"a\"b","re":7})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->msg_id, "");
  EXPECT_EQ(odd->re, "");
}

TEST(Wire, RefusesATextThatIsNotWhole) {
  for (const char* text : {
           R"({"id":"x","from":"a","from_host":"h","to":"b","to_host":"h","body":"b"})",           // no sent_ms
           R"({"id":"x","from":"a","from_host":"h","to":"b","to_host":"h","body":7,"sent_ms":1})",  // a number body
           R"({"id":"a b","from":"a","from_host":"h","to":"b","to_host":"h","body":"b","sent_ms":1})",
           R"({"id":"","from":"a","from_host":"h","to":"b","to_host":"h","body":"b","sent_ms":1})",
           R"({"id":"x","from":"a","from_host":"h","to":"b","to_host":"h","body":"b","sent_ms":1.5})",
           "not json",
       }) {
    EXPECT_FALSE(parse_message(text)) << text;
  }
  // waiting is a real delivery state, yet a receipt may not report it.
  EXPECT_FALSE(parse_receipts(R"({"receipts":[{"id":"x","state":"waiting","detail":"","host":"h","at_ms":1}]})"));
  EXPECT_FALSE(parse_receipts(R"({"receipts":[{"id":"x","state":"read","detail":"","host":"h","at_ms":1}]})"));
  // The list must be an array; an empty object does not pass for an empty list.
  EXPECT_FALSE(parse_receipts(R"({"receipts":{}})"));
  EXPECT_FALSE(parse_presence(R"({"host":"h","version":"v","since_ms":1,"at_ms":1,"listeners":[{"id":"w","session":"asleep"}]})"));
}

TEST(DeliveryState, MovesOnlyForward) {
  using S = DeliveryState;
  // A step may skip states, as stored to shown does. Staying put is no move, and neither shown nor
  // refused gives way to the other.
  const struct {
    S from, to;
    bool moves;
  } cases[] = {
      {S::waiting, S::stored, true}, {S::stored, S::kept, true},   {S::kept, S::queued, true},
      {S::queued, S::shown, true},   {S::stored, S::shown, true},  {S::shown, S::queued, false},
      {S::queued, S::kept, false},   {S::kept, S::stored, false},  {S::waiting, S::refused, true},
      {S::refused, S::shown, false}, {S::shown, S::refused, false}, {S::stored, S::stored, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(moves_forward(c.from, c.to), c.moves) << state_text(c.from) << " -> " << state_text(c.to);
  }
}

TEST(CarrierId, UniqueAndNamedByTheSendersId) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string bare = new_carrier_id();
    EXPECT_EQ(bare.size(), 16u);
    EXPECT_TRUE(is_carrier_id(bare)) << bare;
    // The same message id each time: the tail alone tells them apart.
    const std::string named = new_carrier_id("k3v9x2m");
    EXPECT_TRUE(named.starts_with("k3v9x2m-")) << named;
    // Seven characters of message id, the dash and a tail of nine make 17.
    EXPECT_EQ(named.size(), 17u);
    EXPECT_TRUE(is_carrier_id(named)) << named;
    ids.insert(bare);
    ids.insert(named);
  }
  // The set drops duplicates, so 1000 rounds of two ids give 2000 only if none repeats, bare or
  // named.
  EXPECT_EQ(ids.size(), 2000u);
  // Plain letters throughout, so it is the length of 65 that is refused.
  EXPECT_FALSE(is_carrier_id(std::string(65, 'a')));
  EXPECT_FALSE(is_carrier_id("a b"));
}

}  // namespace
}  // namespace tandrel::bridge
