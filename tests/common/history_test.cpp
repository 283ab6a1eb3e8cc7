/*
 * Exercises the message history against a database file in a temporary directory. The fixture's
 * helpers make the round trip: sent() reserves a message and hands back its id, found() reads that
 * row again, and ids_of() runs a query and keeps only the ids. Tests share no rows, since gtest
 * builds a new fixture for each one. Within a test the order of calls matters, because later steps
 * use ids and rows from earlier ones. Retention is tested without a file, from settings text
 * alone.
 */
#include "common/store/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "common/base/message_id.h"
#include "common/store/sqlite_db.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Times are given as offsets from this fixed point, not read from a clock, so a test can demand an
// exact shown_at or answered_at.
constexpr std::int64_t kHistoryStart = 1'700'000'000;

// Leaves msg_id and the times alone: reserve_message supplies the id, or the test sets msg_id
// itself for a message that arrives with one.
HistoryMessage message(std::string from, std::string to, std::string body, std::string re = {}) {
  HistoryMessage made;
  made.from_id = std::move(from);
  made.to_id = std::move(to);
  made.body = std::move(body);
  made.re = std::move(re);
  return made;
}

// The values fill HistoryQuery by position, so their order has to follow its fields; grep and
// involving share a type, and swapping them would still compile. An empty optional leaves that
// filter out.
HistoryQuery query(std::optional<std::string> thread, std::optional<std::int64_t> since, std::optional<std::string> grep,
                   std::optional<std::string> involving, std::optional<std::size_t> last = std::nullopt) {
  return HistoryQuery{std::move(thread), since, std::move(grep), std::move(involving), last};
}

class History : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // failed reservation is reported here and gives an empty id, and the calling test runs on.
  std::string sent(HistoryMessage made, std::int64_t at = kHistoryStart) {
    auto id = reserve_message(file, std::move(made), at);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }

  // Two layers are unwrapped: the outer result fails when the read fails, the inner optional is
  // empty when no row has the id. Either fails the test, and a blank message is returned so that
  // nothing empty is dereferenced.
  HistoryMessage found(const std::string& id) {
    auto got = find_message(file, id);
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got && *got) << id;
    return got && *got ? **got : HistoryMessage{};
  }

  // Keeps the order of the result, so comparing with a list of ids checks the sorting as well as
  // the selection.
  std::vector<std::string> ids_of(const HistoryQuery& query) {
    auto read = read_history(file, query);
    EXPECT_TRUE(read) << read.error().message();
    std::vector<std::string> ids;
    for (const HistoryMessage& m : read.value_or(std::vector<HistoryMessage>{})) ids.push_back(m.msg_id);
    return ids;
  }

  // Must stay above file, whose initializer calls temp.path(): members are initialized in
  // declaration order.
  testing::TempDir temp;
  std::filesystem::path file = temp.path() / "history.db";
};

// A message goes from sent to queued or read, then shown, then answered,
// and says the furthest it was seen in; only a message from its recipient
// that names it answers it.
TEST_F(History, AMessageSaysTheFurthestStateItWasSeenIn) {
  const std::string id = sent(message("api", "web", "is the schema in?"));
  EXPECT_TRUE(is_message_id(id));
  EXPECT_EQ(last_state(found(id)), MessageState::sent);
  ASSERT_TRUE(record_receipt(file, id, SendState::read));
  EXPECT_EQ(last_state(found(id)), MessageState::read);

  // record_shown takes whole messages, so this copy gets the reserved id to land on the existing
  // row.
  HistoryMessage shown = message("api", "web", "is the schema in?");
  shown.msg_id = id;
  ASSERT_TRUE(record_shown(file, {shown}, kHistoryStart + 5));
  EXPECT_EQ(found(id).shown_at, kHistoryStart + 5);
  ASSERT_TRUE(record_shown(file, {shown}, kHistoryStart + 9));  // shown again: the first time stays
  EXPECT_EQ(found(id).shown_at, kHistoryStart + 5);
  EXPECT_EQ(last_state(found(id)), MessageState::shown);

  sent(message("ops", "api", "me too", id));  // not its recipient
  EXPECT_EQ(last_state(found(id)), MessageState::shown);
  // Sender and recipient are reversed and re names the question, which together make this the
  // answer; its sent time, +20, becomes answered_at.
  const std::string answer = sent(message("web", "api", "yes", id), kHistoryStart + 20);
  const HistoryMessage answered = found(id);
  EXPECT_EQ(last_state(answered), MessageState::answered);
  EXPECT_EQ(answered.answered_by, answer);
  EXPECT_EQ(answered.answered_at, kHistoryStart + 20);

  // A new message, since the first has already moved past queued.
  const std::string queued = sent(message("api", "nobody", "later"));
  ASSERT_TRUE(record_receipt(file, queued, SendState::queued));
  EXPECT_EQ(last_state(found(queued)), MessageState::queued);
  ASSERT_TRUE(forget_message(file, queued));
  EXPECT_FALSE(find_message(file, queued).value());
}

// A message no sender reserved is added when shown; one whose id the history
// holds for another sender's message is left out, and the other keeps its row.
TEST_F(History, ShownMessagesAreAddedUnlessTheirIdIsAnothersMessage) {
  const std::string taken = sent(message("api", "web", "the first"));
  HistoryMessage arrived = message("plain", "web", "no sender reserved me");
  arrived.msg_id = "k3v9x2m";
  HistoryMessage forged = message("mallory", "web", "same id");
  forged.msg_id = taken;
  // Both go in one batch: leaving one out neither fails the call nor keeps the other from being
  // stored.
  ASSERT_TRUE(record_shown(file, {arrived, forged}, kHistoryStart + 1));
  const HistoryMessage added = found("k3v9x2m");
  EXPECT_EQ(added.from_id, "plain");
  // With no reservation to supply a sent time, the time of showing is used.
  EXPECT_EQ(added.sent_at, kHistoryStart + 1);
  EXPECT_EQ(last_state(added), MessageState::shown);
  EXPECT_EQ(found(taken).from_id, "api");
  EXPECT_EQ(found(taken).shown_at, std::nullopt);
}

// All 200 share sender, recipient and time, so the ids cannot rely on those to differ. A repeat
// would shrink the set below 200.
TEST_F(History, ReservedIdsNeverRepeat) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.insert(sent(message("a", "b", std::to_string(i))));
  EXPECT_EQ(ids.size(), 200u);
}

TEST_F(History, ReadsFindByTextTimeThreadAndListener) {
  const std::string a = sent(message("api", "web", "The schema change is in main"), kHistoryStart);
  const std::string b = sent(message("web", "api", "thanks, rebasing", a), kHistoryStart + 100);
  const std::string c = sent(message("ops", "api", "schema? \"quoted\" AND * NEAR(x)"), kHistoryStart + 200);
  const std::string d = sent(message("ops", "web", "ok"), kHistoryStart + 300);
  // Filters combine with AND. In "together", since +50 drops a, the text "a" drops d ("ok"), and
  // "api" is the recipient of both b and c, so {b, c} remain. A listener matches as sender or
  // recipient: "web" finds b, which it sent, besides a and d. A limit picks the newest matches but
  // still lists them oldest first.
  const struct {
    const char* name;
    HistoryQuery query;
    std::vector<std::string> ids;
  } cases[] = {
      {"everything", query({}, {}, {}, {}), {a, b, c, d}},
      {"indexed text", query({}, {}, "schema", {}), {a, c}},
      {"text keeps its case", query({}, {}, "The schema", {}), {a}},
      {"query syntax is text", query({}, {}, "\"quoted\" AND *", {}), {c}},
      {"short text", query({}, {}, "ok", {}), {d}},
      {"since", query({}, kHistoryStart + 150, {}, {}), {c, d}},
      {"a thread", query(a, {}, {}, {}), {a, b}},
      {"a listener", query({}, {}, {}, "web"), {a, b, d}},
      {"together", query({}, kHistoryStart + 50, "a", "api"), {b, c}},
      {"nothing", query({}, {}, "nowhere", {}), {}},
      {"the last two, oldest first", query({}, {}, {}, {}, 2), {c, d}},
      {"the last of the indexed", query({}, {}, "schema", {}, 1), {c}},
      {"a limit beyond the matches", query({}, {}, {}, "web", 10), {a, b, d}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(c.query), c.ids) << c.name;
}

TEST_F(History, PruningDropsWhatWasLastSeenBeforeTheCutOff) {
  const std::string old_shown = sent(message("a", "b", "old, shown late"), kHistoryStart);
  HistoryMessage late = message("a", "b", "old, shown late");
  late.msg_id = old_shown;
  ASSERT_TRUE(record_shown(file, {late}, kHistoryStart + 500));
  const std::string old = sent(message("a", "b", "old"), kHistoryStart);
  const std::string fresh = sent(message("a", "b", "fresh"), kHistoryStart + 1000);
  // The cut-off is +600. The first message was sent at 0 and shown at +500, the second only sent
  // at 0, so both go; the one sent at +1000 stays.
  EXPECT_EQ(prune_history(file, kHistoryStart + 600).value(), 2);
  EXPECT_EQ(ids_of(query({}, {}, {}, {})), std::vector<std::string>{fresh});
  EXPECT_EQ(ids_of(query({}, {}, "old", {})), std::vector<std::string>{}) << "the index lost them too";
  (void)old;
}

TEST_F(History, ReadsOfAHomeWithoutAHistoryCreateNothing) {
  EXPECT_THAT(read_history(file, query({}, {}, {}, {})).value(), IsEmpty());
  EXPECT_FALSE(find_message(file, "k3v9x2m").value());
  EXPECT_EQ(prune_history(file, kHistoryStart).value(), 0);
  // Checked last, because opening the database for either read or for the prune could have created
  // the file.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(HistoryRetention, WholeDaysFromTheSettingsOrTheDefault) {
  using std::chrono::hours;
  // Zero is a valid setting and keeps nothing beyond 0 hours; a missing key, a negative, quoted,
  // fractional or huge number, or text that is no JSON object falls back to 7 days.
  const struct {
    std::optional<std::string> settings;
    std::chrono::seconds kept;
  } cases[] = {
      {std::nullopt, hours(24 * 7)},
      {R"({"history_days": 30})", hours(24 * 30)},
      {R"({"allow_own_tools": false, "history_days": 0})", hours(0)},
      {R"({"allow_own_tools": false})", hours(24 * 7)},
      {R"({"history_days": -1})", hours(24 * 7)},
      {R"({"history_days": "30"})", hours(24 * 7)},
      {R"({"history_days": 2.5})", hours(24 * 7)},
      {R"({"history_days": 99999999})", hours(24 * 7)},
      {"not json", hours(24 * 7)},
      {"[30]", hours(24 * 7)},
  };
  for (const auto& c : cases) EXPECT_EQ(history_retention(c.settings), c.kept) << c.settings.value_or("(no file)");
}

}  // namespace
}  // namespace tandrel
