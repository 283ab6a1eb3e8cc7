/*
 * Checks how sessions get listener ids named after their project folder and keep them over time.
 * The first tests work on values alone: decide_claim takes a table, a claimant and a view of the
 * system, and returns the chosen id with the table to write back, while find_claim and
 * current_session_of only look claims up. The later tests go through claim_listener_id and
 * record_session_end, which keep the table in a file under a TestHome. This process's own pid
 * serves there as a client that surely runs. The last test starts helper processes that claim at
 * once, so choosing an id and recording it must hold together across processes.
 */
#include "common/records/session_claims.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/base/clock.h"
#include "common/layout/layout.h"
#include "platform/process.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::read_text;
using testing::TestHome;
using testing::write_text;

// A run of characters an id cannot hold becomes one dash, so "a  :  b" gives "a-b", while dashes
// already in the name stay doubled. Dashes and dots at the ends are trimmed, and non-ASCII letters
// pass unchanged. An ending of "-w" plus a digit, or "-psyche", gets an underscore for its dash,
// but a bare "-w" is left alone. When nothing usable remains, the base is "session".
TEST(SessionClaims, ListenerIdBaseFromFolderName) {
  struct Case {
    std::string folder, expected;
  };
  const Case cases[] = {
      {"api", "api"},
      {"My Project", "My-Project"},
      {"a  :  b", "a-b"},
      {"  web  ", "web"},
      {"-x.", "x"},
      {".dotfiles", "dotfiles"},
      {"foo--bar_1.2", "foo--bar_1.2"},
      {"projet-\xC3\xA9t\xC3\xA9", "projet-\xC3\xA9t\xC3\xA9"},
      {"api-w1", "api_w1"},
      {"x-psyche", "x_psyche"},
      {"api-w", "api-w"},
      {"", "session"},
      {"...", "session"},
      {"!!!", "session"},
  };
  for (const Case& c : cases) EXPECT_EQ(listener_id_base(c.folder), c.expected) << c.folder;
  // The first candidate is the bare base and later ones carry their number, so the sequence runs
  // api, api-2, api-3 and has no api-1.
  EXPECT_EQ(candidate_listener_id("api", 1), "api");
  EXPECT_EQ(candidate_listener_id("api", 3), "api-3");
}

constexpr std::int64_t kNow = 1'800'000'000;
// Two days lie beyond the time for which an ended claim still holds its id; the one hour used in
// other cases lies within it.
constexpr std::int64_t kLongAgo = kNow - 2 * 24 * 3600;

// A system where the listed processes run, the listed ids are served by live
// listeners of the given sessions, and messages or alarms wait for the
// listed ids.
struct FakeWorld {
  // The empty defaults let a case give only the leading sets, in the order running, serving,
  // waiting: {{100}, {}} is a system where pid 100 runs and nothing else happens.
  std::set<std::uint32_t> running = {};
  std::map<std::string, std::string> serving = {};
  std::set<std::string> waiting = {};

  // The callbacks capture this, so the FakeWorld must outlive the ClaimWorld made from it. The
  // tests keep it in their case arrays or in a local variable for that reason. The time is pinned
  // to kNow, which makes the age of each claim exact.
  ClaimWorld world() const {
    return ClaimWorld{
        .process_alive = [this](std::uint32_t pid) { return running.contains(pid); },
        .live_listener_session = [this](const std::string& id) -> std::optional<std::string> {
          const auto found = serving.find(id);
          // No value means that no live listener serves the id, which differs from a listener
          // whose session has no claim, such as "by-hand".
          if (found == serving.end()) return std::nullopt;
          return found->second;
        },
        .anything_waits = [this](const std::string& id) { return waiting.contains(id); },
        .now = kNow,
    };
  }
};

const std::string kFolder = "/src/api";

// An ended claim keeps the pid of its client; only the end time sets it apart from a running one.
// That lets the cases check what happens when the same pid shows up again.
SessionClaim ended(std::string session, std::uint32_t client, std::int64_t at) {
  return SessionClaim{std::move(session), client, kFolder, at};
}

const auto kNothingWaits = [](const std::string&) { return false; };

TEST(SessionClaims, ChoosesTheFirstIdNobodyElseHolds) {
  struct Case {
    const char* what;
    ClaimTable table;
    FakeWorld system;
    std::string expected;
  };
  // Candidates are tried in order until one is free. With api held by pid 100 and api-2 by pid
  // 101, both running, the first two are refused and api-3 is taken. A waiting message blocks an
  // id only together with an earlier claim on it: the ended claim on api yields api-2, but with an
  // empty table the claimant gets api and the messages queued there.
  const Case cases[] = {
      {"nothing claimed", {}, {}, "api"},
      {"another running client holds the base",
       {{"api", {"s1", 100, kFolder}}},
       {{100}, {}},
       "api-2"},
      {"the base's session has just ended: its id stays with it",
       {{"api", {"s1", 100, kFolder}}},
       {},
       "api-2"},
      {"the base's session ended within the day",
       {{"api", ended("s1", 100, kNow - 3600)}},
       {},
       "api-2"},
      {"the base's session ended long ago and nothing waits for it",
       {{"api", ended("s1", 100, kLongAgo)}},
       {},
       "api"},
      {"the base's session ended long ago and a message waits for it",
       {{"api", ended("s1", 100, kLongAgo)}},
       {{}, {}, {"api"}},
       "api-2"},
      {"its end was recorded while its client still exits",
       {{"api", ended("s1", 100, kNow)}},
       {{100}, {}},
       "api-2"},
      {"messages for an id no session claimed were queued for whoever starts there",
       {},
       {{}, {}, {"api"}},
       "api"},
      {"a live listener of another session still serves the base",
       {{"api", {"s1", 100, kFolder}}},
       {{}, {{"api", "s1"}}},
       "api-2"},
      {"a listener started by hand serves the base",
       {},
       {{}, {{"api", "by-hand"}}},
       "api-2"},
      {"the base and -2 are held",
       {{"api", {"s1", 100, kFolder}}, {"api-2", {"s2", 101, kFolder}}},
       {{100, 101}, {}},
       "api-3"},
      {"a gap is filled first",
       {{"api", {"s1", 100, kFolder}}, {"api-3", {"s3", 103, kFolder}}},
       {{100, 103}, {}},
       "api-2"},
      {"a claim without a known client holds nothing once it has long ended",
       {{"api", {"s1", 0, kFolder, kLongAgo}}},
       {},
       "api"},
  };
  for (const Case& c : cases) {
    // The claimant's session and pid match no claim in the tables, so an id can only be won by
    // being free, not by belonging to the claimant already.
    const ClaimDecision decision = decide_claim(c.table, Claimant{"new", 200, kFolder}, c.system.world());
    EXPECT_EQ(decision.id, c.expected) << c.what;
    // The chosen entry is compared with a claim that has no end time, so taking over an id whose
    // session ended long ago must also clear the old end.
    EXPECT_EQ(decision.table.at(decision.id), (SessionClaim{"new", 200, kFolder})) << c.what;
    // An end nobody recorded is dated when it is first seen.
    for (const auto& [id, claim] : decision.table) {
      if (id == decision.id) continue;
      // Pid 0 stands for an unknown client and counts as gone, since no process can be looked up
      // for it.
      const bool gone = claim.client_pid == 0 || !c.system.running.contains(claim.client_pid);
      if (gone || c.table.at(id).ended_at) {
        // A recorded end is kept and a missing one becomes kNow. For example, api with pid 100 not
        // running and no end comes back with ended_at kNow, while one that ended at kNow - 3600
        // keeps that time. Otherwise each new claimant would restart the period for which the id
        // is held.
        EXPECT_EQ(claim.ended_at, c.table.at(id).ended_at.value_or(kNow)) << c.what;
      }
    }
  }
}

// A claim can be the claimant's own in two ways. The same client matches while the claim has no
// recorded end, which covers a client that changes its session id. The same session matches from a
// new client once the old client is gone. An ended claim is not matched by pid, because the system
// may give that number to another process, and a different project folder rules the old id out.
TEST(SessionClaims, AClaimantGetsItsOwnClaimBack) {
  struct Case {
    const char* what;
    ClaimTable table;
    FakeWorld system;
    Claimant claimant;
    std::string expected;
  };
  // In the first case pid 200 holds api-2 as s1 and asks again as s1-cleared: it keeps api-2
  // although a live listener of s1 still serves it. In the reused-pid case the claim on api ended
  // 60 seconds ago, so pid 200 does not match it, api is still held for s1, and s2 gets api-2.
  const Case cases[] = {
      {"the same client under a new session id keeps its listener",
       {{"api", {"s0", 100, kFolder}}, {"api-2", {"s1", 200, kFolder}}},
       {{100, 200}, {{"api-2", "s1"}}},
       {"s1-cleared", 200, kFolder},
       "api-2"},
      {"a resumed session gets its earlier id when it is free",
       {{"api", {"s0", 100, kFolder}}, {"api-2", {"s1", 150, kFolder}}},
       {{100}, {}},
       {"s1", 200, kFolder},
       "api-2"},
      {"a session resumed days later gets its id back with what waits for it",
       {{"api", ended("s1", 150, kLongAgo)}},
       {{}, {}, {"api"}},
       {"s1", 200, kFolder},
       "api"},
      {"a new client under a dead client's reused pid does not take its ended session's id",
       {{"api", ended("s1", 200, kNow - 60)}},
       {{200}, {}},
       {"s2", 200, kFolder},
       "api-2"},
      {"a resumed session whose earlier id went to another running session takes a free one",
       {{"api", {"s0", 100, kFolder}}, {"api-2", {"s9", 190, kFolder}}},
       {{190}, {}},
       {"s0", 200, kFolder},
       "api"},
      {"the same session resumed in a second client at once gets an id of its own",
       {{"api", {"s1", 150, kFolder}}},
       {{150}, {}},
       {"s1", 200, kFolder},
       "api-2"},
      {"a session resumed in another folder takes that folder's name",
       {{"api", {"s1", 150, kFolder}}},
       {},
       {"s1", 200, "/src/web"},
       "web"},
  };
  for (const Case& c : cases) {
    const ClaimDecision decision = decide_claim(c.table, c.claimant, c.system.world());
    EXPECT_EQ(decision.id, c.expected) << c.what;
    // The entry is rewritten for the claimant, so api-2 must name s1-cleared afterwards and no
    // longer s1.
    EXPECT_EQ(decision.table.at(decision.id), c.claimant) << c.what;
  }
}

// A claim that holds nothing any more is left out of the table written back,
// so that the file every hook reads stays small; any other is kept.
TEST(SessionClaims, ClaimsThatHoldNothingAreDropped) {
  // Each kept entry has a different reason to stay: a running client, an end within the day, a
  // waiting message or a live listener. The two dropped ones ended long ago with neither of the
  // last two, and one of them has no known client.
  const ClaimTable table = {
      {"running", {"s1", 100, kFolder}},
      {"ended-today", ended("s2", 101, kNow - 3600)},
      {"ended-long-ago", ended("s3", 102, kLongAgo)},
      {"ended-long-ago-unknown-client", {"s4", 0, kFolder, kLongAgo}},
      {"ended-long-ago-but-waited-for", ended("s5", 103, kLongAgo)},
      {"ended-long-ago-but-served", ended("s6", 104, kLongAgo)},
  };
  // The listener here belongs to "by-hand" and not to s6, so a live listener keeps a claim
  // whichever session it serves.
  FakeWorld system{{100}, {{"ended-long-ago-but-served", "by-hand"}}, {"ended-long-ago-but-waited-for"}};
  const ClaimDecision decision = decide_claim(table, Claimant{"new", 200, "/src/web"}, system.world());
  std::set<std::string> kept;
  for (const auto& [id, claim] : decision.table) kept.insert(id);
  EXPECT_EQ(kept, (std::set<std::string>{"running", "ended-today", "ended-long-ago-but-waited-for",
                                         "ended-long-ago-but-served", "web"}));
}

TEST(SessionClaims, ACommandFindsItsSessionsId) {
  // Pid 100 holds two claims in different folders, so a pid alone cannot settle which id is meant.
  const ClaimTable table = {
      {"api", {"s1", 100, kFolder}},
      {"api-2", {"s2", 100, "/src/other"}},
      {"web", {"s3", 300, "/src/web"}},
  };
  struct Case {
    Claimant claimant;
    std::optional<std::string> expected;
  };
  // Client and session together are the closest match, then the session alone, then the client
  // within its claimed folder. For s-new under pid 100, /src/api leads to api, but /tmp fits
  // neither claim of that pid and gives nothing. Pid 0 is an unknown client and matches no claim
  // by folder.
  const Case cases[] = {
      {{"s2", 100, "/anywhere"}, "api-2"},  // client and session
      {{"s3", 999, "/anywhere"}, "web"},    // session alone
      {{"s-new", 100, kFolder}, "api"},     // client in its folder
      {{"s-new", 100, "/tmp"}, std::nullopt},
      {{"s-new", 0, kFolder}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_claim(table, c.claimant), c.expected) << c.claimant.session_id;
}

// The claim's session replaces the one the listener started with only if the claim names the
// listener's own host, has no end and its client is alive. If one of these fails, or there is no
// claim, the listener stays with s1.
TEST(SessionClaims, ARunningListenerServesTheSessionItsClaimNamesNow) {
  const auto alive = [](std::uint32_t pid) { return pid == 100; };
  struct Case {
    const char* what;
    std::optional<std::uint32_t> host;
    std::optional<SessionClaim> claim;
    std::string expected;
  };
  const Case cases[] = {
      {"no claim", 100, std::nullopt, "s1"},
      {"the client began a new session (/clear)", 100, SessionClaim{"s2", 100, kFolder}, "s2"},
      {"a claim of another client", 300, SessionClaim{"s2", 100, kFolder}, "s1"},
      {"a claim whose session has ended", 100, SessionClaim{"s2", 100, kFolder, kNow}, "s1"},
      {"a claim whose client is gone", 200, SessionClaim{"s2", 200, kFolder}, "s1"},
  };
  for (const Case& c : cases) EXPECT_EQ(current_session_of("s1", c.host, c.claim, alive), c.expected) << c.what;
}

TEST(SessionClaims, TextRoundTripAndDamage) {
  // The second entry holds the edge values an entry may carry: an empty session id, pid 0 and a
  // negative end time. All must survive the round trip.
  const ClaimTable table = {{"api", {"s1", 4242, "/src/api"}}, {"web", {"", 0, "C:/src/web", -5}}};
  EXPECT_EQ(parse_claims(claims_text(table)), table);
  EXPECT_TRUE(parse_claims("").empty());
  EXPECT_TRUE(parse_claims("[1,2]").empty());
  EXPECT_TRUE(parse_claims("{\"api\":").empty());
  // One bad entry costs only itself. 4294967296 is one more than a 32-bit pid can hold, so it is
  // refused rather than cut down to 0. Of the six entries only "a" remains, which also shows that
  // a missing ended_at is accepted.
  const ClaimTable kept = parse_claims(
      R"({"a":{"session_id":"s","client_pid":1,"project_dir":"/a"},)"
      R"("b":{"session_id":"s","client_pid":-1,"project_dir":"/b"},)"
      R"("c":{"session_id":"s","client_pid":4294967296,"project_dir":"/c"},)"
      R"("d":{"session_id":7,"client_pid":1,"project_dir":"/d"},"e":"x",)"
      R"("f":{"session_id":"s","client_pid":1,"project_dir":"/f","ended_at":"yesterday"}})");
  EXPECT_EQ(kept, (ClaimTable{{"a", {"s", 1, "/a"}}}));
}

TEST(SessionClaims, ClaimsAreWrittenAndReadBack) {
  TestHome home;
  const std::uint32_t me = platform::current_pid();
  const auto first = claim_listener_id(Claimant{"s1", me, "/src/api"}, std::chrono::seconds(5), kNothingWaits);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "api");
  // Our own process runs, so a second client in the folder gets -2.
  const auto second = claim_listener_id(Claimant{"s2", me + 1, "/src/api"}, std::chrono::seconds(5), kNothingWaits);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "api-2");
  // Asking again with the same session and client returns the id already held instead of a third
  // one.
  EXPECT_EQ(claim_listener_id(Claimant{"s1", me, "/src/api"}, std::chrono::seconds(5), kNothingWaits).value_or(""), "api");
  // A lookup needs only the session: pid 0 and a foreign folder do not stand in its way.
  EXPECT_EQ(claimed_listener_id(Claimant{"s1", 0, "/elsewhere"}), "api");
  EXPECT_EQ(parse_claims(read_text(session_claims_file_in(home.home()))).size(), 2u);
}

TEST(SessionClaims, AnEndedConversationKeepsItsIdWhileANewOneTakesTheNext) {
  TestHome home;
  const std::uint32_t me = platform::current_pid();
  const Claimant first{"s1", me, "/src/api"};
  ASSERT_EQ(claim_listener_id(first, std::chrono::seconds(5), kNothingWaits).value_or(""), "api");
  // The end lies a minute back, well within the day, so api stays held for s1 in the steps below.
  const std::int64_t end = now_secs() - 60;
  ASSERT_TRUE(record_session_end(first, end, std::chrono::seconds(5)));
  // Recorded once: a second end keeps the first time.
  ASSERT_TRUE(record_session_end(first, end + 10, std::chrono::seconds(5)));
  EXPECT_EQ(claim_of("api").value_or(SessionClaim{}).ended_at, end);

  // The same pid asks under a new session. As its claim on api has ended, the pid no longer
  // matches it and s2 takes the next id.
  EXPECT_EQ(claim_listener_id(Claimant{"s2", me, "/src/api"}, std::chrono::seconds(5), kNothingWaits).value_or(""),
            "api-2");
  // The session returns under another pid and is matched by its session id. Claiming again removes
  // the end time, or the running session would still count as ended.
  EXPECT_EQ(claim_listener_id(Claimant{"s1", me + 1, "/src/api"}, std::chrono::seconds(5), kNothingWaits).value_or(""),
            "api");
  EXPECT_EQ(claim_of("api").value_or(SessionClaim{}).ended_at, std::nullopt);
  EXPECT_EQ(claim_of("nobody"), std::nullopt);
}

TEST(SessionClaims, ADamagedFileIsStartedAfresh) {
  TestHome home;
  // Damaged text reads as an empty table, so the claim succeeds and the file then holds just the
  // new entry.
  write_text(session_claims_file_in(home.home()), "{not json");
  const auto id = claim_listener_id(Claimant{"s1", platform::current_pid(), "/src/api"}, std::chrono::seconds(5), kNothingWaits);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "api");
  EXPECT_EQ(parse_claims(read_text(session_claims_file_in(home.home()))).size(), 1u);
}

// A claims file larger than any table of ours costs no reader its time: it
// reads as no claims, and the next claimant moves it aside and starts a
// fresh table.
TEST(SessionClaims, AnOversizedFileIsReadAsNoneAndSetAsideByTheNextClaimant) {
  TestHome home;
  const std::filesystem::path file = session_claims_file_in(home.home());
  ClaimTable huge;
  for (int i = 0; i < 4000; ++i) huge[fmt::format("p{}", i)] = SessionClaim{fmt::format("s{}", i), 1, "/src/p"};
  // This entry would answer the lookup below if the file were parsed, so getting no id shows that
  // its size alone rules it out.
  huge["api"] = SessionClaim{"s-api", 7, "/src/api"};
  write_text(file, claims_text(huge));
  ASSERT_GT(std::filesystem::file_size(file), 256u * 1024);

  EXPECT_EQ(claimed_listener_id(Claimant{"s-api", 7, "/src/api"}), std::nullopt);
  EXPECT_TRUE(current_claims().empty());
  const auto id = claim_listener_id(Claimant{"s1", platform::current_pid(), "/src/web"}, std::chrono::seconds(5),
                                    kNothingWaits);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "web");
  EXPECT_EQ(parse_claims(read_text(file)).size(), 1u);
  std::size_t asides = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.home())) {
    if (entry.path().filename().string().starts_with("sessions.json.unreadable-")) {
      ++asides;
      // The file set aside still holds its 4001 claims, 4000 from the loop and one for api, so
      // moving it loses nothing.
      EXPECT_EQ(parse_claims(read_text(entry.path())).size(), huge.size());
    }
  }
  EXPECT_EQ(asides, 1u);
}

// Claims for a client of its own (the helper's own process), writes the id
// it got into a file, and keeps running, so that its claim holds, until the
// release file exists.
int claim_main(const std::vector<std::string>& args) {
  const auto id = claim_listener_id(Claimant{args.at(0), platform::current_pid(), "/src/api"}, std::chrono::seconds(30),
                                    kNothingWaits);
  if (!id) return 1;
  // The temporary stream closes at the end of the statement, so the id reaches the file before the
  // wait begins. The parent polls that file.
  std::ofstream(args.at(1)) << *id;
  // The limit ends the helper even if the release file never appears.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(args.at(2)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
const testing::HelperRegistration claim_helper("claim", &claim_main);

TEST(SessionClaims, SessionsStartingAtOnceGetDifferentIds) {
  TestHome home;
  constexpr int kSessions = 6;
  const std::filesystem::path release = home.root() / "release";
  std::vector<std::unique_ptr<testing::HelperProcess>> helpers;
  for (int i = 0; i < kSessions; ++i) {
    helpers.push_back(std::make_unique<testing::HelperProcess>(
        "claim", std::vector<std::string>{"s" + std::to_string(i), (home.root() / std::to_string(i)).string(),
                                          release.string()}));
  }
  // Every helper has claimed once its file holds an id.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // All helpers share one deadline. The wait for a helper also stops when it has exited, so one
  // that failed to claim does not use up the full minute.
  for (int i = 0; i < kSessions; ++i) {
    while (read_text(home.root() / std::to_string(i)).empty() && std::chrono::steady_clock::now() < deadline &&
           !helpers[i]->finished()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Released only after the wait for all six, so no helper leaves while another is still choosing.
  write_text(release, "");
  std::set<std::string> ids;
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(helpers[i]->wait(), 0);
    ids.insert(read_text(home.root() / std::to_string(i)));
  }
  // Which helper gets which id is open, so the ids are compared as a set. Two helpers with the
  // same id would leave fewer than six members.
  EXPECT_EQ(ids, (std::set<std::string>{"api", "api-2", "api-3", "api-4", "api-5", "api-6"}));
}

}  // namespace
}  // namespace tandrel
