/*
 * Checks two decisions about processes: which ancestor is the host session, and whether a recorded
 * listener is still running under its id. The ancestor walk and the test of a record mostly run on
 * made-up rows and facts, so that loops, reused ids and unknown start times can be set up exactly.
 * The duplicate check runs against a real child process and real files, with the recorded id
 * supplied by a callback. There the order of steps matters: the child has to start before
 * info.json is written, because the file's time is compared with the child's start.
 */
#include "common/records/process_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// A snapshot from (pid, parent, image name[, start]) rows.
ProcessSnapshot table(std::initializer_list<platform::ProcessEntry> rows) { return make_process_snapshot(rows); }

// Times are offsets from one fixed instant, so the cases depend on their order and distance and
// not on the clock.
std::chrono::system_clock::time_point at(int seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + seconds));
}

// The walk starts at the parent and looks at ten ancestors at most. If it meets no claude image,
// the answer is the direct parent, provided that one is credible.
TEST(HostSessionPid, WalksUpToTheNearestClaudeOrElseTheParent) {
  // A chain 100 -> 101 -> ... -> 111 (each the child of the next), with the
  // image of 111 given per case.
  auto chain_with_top = [](const std::string& top_image) {
    std::vector<platform::ProcessEntry> rows;
    // The rows run from 100 to 110, each naming the next id as its parent, so the last of them
    // leads to 111. From 101 that is ten steps up and still found; from 100 it is eleven, and the
    // answer falls back to the parent, 101.
    for (std::uint32_t pid = 100; pid < 111; ++pid) rows.push_back({pid, pid + 1, "node.exe"});
    rows.push_back({111, 1, top_image});
    return make_process_snapshot(rows);
  };
  struct Case {
    const char* name;
    ProcessSnapshot snapshot;
    std::uint32_t own;
    std::optional<std::uint32_t> expected;
  };
  // A broken chain only ends the walk: a loop, a missing row or a parent id of 0 further up still
  // gives the direct parent. There is no answer when the own row is missing, its parent is 0, or
  // the parent started after the child. With a grandparent born at 45 and a parent at 40, the walk
  // stops at the parent, 20. Equal or unknown start times do not break the link.
  const Case cases[] = {
      {"claude two up", table({{10, 20, "vesk.exe"}, {20, 30, "node.exe"}, {30, 40, "claude.exe"}, {40, 1, "explorer.exe"}}),
       10, 30},
      {"nearest claude wins",
       table({{10, 20, "vesk"}, {20, 30, "Claude-Code.exe"}, {30, 40, "claude.exe"}, {40, 0, "init"}}), 10, 20},
      {"no claude", table({{10, 20, "vesk.exe"}, {20, 30, "cmd.exe"}, {30, 40, "powershell.exe"}, {40, 0, "x"}}), 10,
       20},
      {"claude tenth up", chain_with_top("claude.exe"), 101, 111},
      {"claude eleventh up", chain_with_top("claude.exe"), 100, 101},
      {"loop", table({{10, 20, "vesk"}, {20, 30, "node"}, {30, 20, "node"}}), 10, 20},
      {"self loop", table({{10, 10, "vesk"}}), 10, 10},
      {"own id missing", table({{20, 30, "claude"}}), 10, std::nullopt},
      {"own parent 0", table({{10, 0, "vesk"}}), 10, std::nullopt},
      {"parent missing from table", table({{10, 20, "vesk"}}), 10, 20},
      {"claude parent has parent 0", table({{10, 20, "vesk"}, {20, 0, "claude"}}), 10, 20},
      {"chain ends at parent 0", table({{10, 20, "vesk"}, {20, 0, "init"}}), 10, 20},
      // Ids are reused: a "parent" born after its child is another process.
      {"parent born after its child", table({{10, 20, "vesk", at(50)}, {20, 30, "claude", at(60)}}), 10, std::nullopt},
      {"grandparent born after", table({{10, 20, "vesk", at(50)}, {20, 30, "node", at(40)}, {30, 0, "claude", at(45)}}),
       10, 20},
      {"parent born in the same instant", table({{10, 20, "vesk", at(50)}, {20, 0, "claude", at(50)}}), 10, 20},
      {"birth of one unknown", table({{10, 20, "vesk"}, {20, 0, "claude", at(60)}}), 10, 20},
  };
  for (const Case& c : cases) EXPECT_EQ(host_session_pid_in(c.snapshot, c.own), c.expected) << c.name;
}

TEST(HostSessionPid, LaterRowReplacesEarlierAndNamesBecomeValidText) {
  // Two rows share id 10 and the later one counts, so the walk goes to 30 and not to 20. The
  // invalid byte becomes U+FFFD, which leaves the claude prefix intact.
  const ProcessSnapshot snapshot = table({{10, 20, "old"}, {10, 30, "new"}, {30, 0, "claude\xFF"}});
  EXPECT_EQ(snapshot.at(10).parent_pid, 30u);
  EXPECT_EQ(snapshot.at(30).image_name, "claude\xEF\xBF\xBD");
  EXPECT_EQ(host_session_pid_in(snapshot, 10), 30u);
}

TEST(HostSessionPid, ClaudePrefixIgnoresCase) {
  struct Case {
    std::string name;
    bool claude;
  };
  // The name has to begin with the whole word: "claud" is too short and "xclaude" has it in the
  // wrong place. Whatever follows the prefix is ignored.
  const Case cases[] = {
      {"claude", true},          {"claude.exe", true},       {"Claude.exe", true},
      {"CLAUDE", true},          {"claude-code.exe", true},  {"node.exe", false},
      {"claud", false},          {"", false},                {"xclaude", false},
      {"\xE2\x84\xAA" "laude", false},  // Kelvin sign: lower-cases to "k"
      {"\xC4\xB0" "claude", false},     // dotted capital I
  };
  for (const Case& c : cases) EXPECT_EQ(is_claude_image_name(c.name), c.claude) << c.name;
}

TEST(HostSessionPid, RealProcessTableGivesALiveAncestor) {
  // Which ancestor is found depends on how the tests were started, so only its existence and its
  // being alive can be checked.
  const std::optional<std::uint32_t> host = find_host_session_pid();
  ASSERT_TRUE(host.has_value());
  EXPECT_TRUE(platform::process_alive(*host));
}

// Runs in the child process. The sleep keeps it alive while the checks run, and its end bounds the
// child's life.
int wait_a_minute(const std::vector<std::string>&) {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
// Set up during static initialisation, under the name that the tests below pass to HelperProcess.
const testing::HelperRegistration wait_helper("wait_a_minute", &wait_a_minute);

// A live listener of ours: a child of this test program (a vesk image)
// that started before its record was written.
TEST(DuplicateListener, ReportsOnlyAnotherLiveOwner) {
  // A value inherited from the environment would skip the check and make the first case fail.
  ScopedEnv not_handoff_child("VESK_HANDOFF_CHILD", std::nullopt);
  testing::HelperProcess other("wait_a_minute", {});
  ASSERT_TRUE(other.started());
  const std::uint32_t live_other = other.pid();
  TempDir dir;
  const auto perch = dir.path() / "perch";
  // Written only now that the child runs: a record older than the process would not count as its
  // own.
  write_text(perch / "info.json", "{}");
  const auto empty_perch = dir.path() / "empty";
  std::filesystem::create_directories(empty_perch);

  const std::uint32_t own = platform::current_pid();
  // Above every id in use, so no process has it.
  std::uint32_t dead = 0;
  const auto processes = platform::process_table();
  ASSERT_TRUE(processes.has_value());
  // The margin of 100000 keeps the id clear of those given to processes that start while the test
  // runs.
  for (const auto& entry : *processes) dead = std::max(dead, entry.pid + 100000);
  ASSERT_FALSE(platform::process_alive(dead));

  struct Case {
    const char* name;
    std::filesystem::path perch;
    bool takeover;
    bool nested_psyche;
    std::optional<std::uint32_t> recorded;
    std::optional<std::uint32_t> expected;
  };
  // Each later row changes one condition of the first, and that alone is enough to report nobody.
  const Case cases[] = {
      {"live other owner", perch, false, false, live_other, live_other},
      {"takeover", perch, true, false, live_other, std::nullopt},
      {"no info.json", empty_perch, false, false, live_other, std::nullopt},
      {"nested psyche", perch, false, true, live_other, std::nullopt},
      {"no pid (BUSY or none)", perch, false, false, std::nullopt, std::nullopt},
      {"own pid", perch, false, false, own, std::nullopt},
      {"exited owner", perch, false, false, dead, std::nullopt},
  };
  for (const Case& c : cases) {
    // The recorded id comes from this callback and not from info.json, which matters here only for
    // its presence and its time. The callback also checks that it is asked about the perch under
    // test.
    const auto reader = [&](const std::filesystem::path& asked) {
      EXPECT_EQ(asked, c.perch);
      return c.recorded;
    };
    EXPECT_EQ(check_duplicate_listener(c.perch, own, c.takeover, c.nested_psyche, reader), c.expected) << c.name;
  }

  // The same live process under a record written an hour before it started:
  // the record's listener has ended and its id was given to this one.
  std::filesystem::last_write_time(perch / "info.json",
                                   std::filesystem::last_write_time(perch / "info.json") - std::chrono::hours(1));
  const auto reader = [&](const std::filesystem::path&) { return std::optional(live_other); };
  // The arguments match the first case; only the file's time has moved, and that turns the answer
  // from the live id to none.
  EXPECT_EQ(check_duplicate_listener(perch, own, false, false, reader), std::nullopt);
}

// Whether a live process under a recorded id is the one that wrote it.
TEST(RecordedProcess, MustBeAliveBornNoLaterThanTheRecordAndAVeskImage) {
  struct Case {
    const char* name;
    ProcessFacts facts;
    std::optional<std::chrono::system_clock::time_point> written;
    bool expected;
  };
  // Unknown facts do not count against a process, but a known image of another program does, even
  // when its start is unknown. A start one second after the record is accepted and one five
  // seconds after it is not, since the two times may differ slightly.
  const Case cases[] = {
      {"the listener", {true, at(0), "vesk.exe"}, at(5), true},
      {"dead", {false, at(0), "vesk.exe"}, at(5), false},
      {"born after the record", {true, at(10), "vesk.exe"}, at(5), false},
      {"born within the slack", {true, at(6), "vesk"}, at(5), true},
      {"another program", {true, at(0), "svchost.exe"}, at(5), false},
      {"our own image, renamed", {true, at(0), "tandrel-listener.exe"}, at(5), true},
      {"image in capitals", {true, at(0), "VESK.EXE"}, at(5), true},
      {"nothing known but alive", {true, std::nullopt, std::nullopt}, std::nullopt, true},
      {"start unknown, other image", {true, std::nullopt, "node.exe"}, at(5), false},
      {"record time unknown", {true, at(10), "vesk"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    // The last argument is the name of our own image, which lets a renamed executable still pass
    // as a listener.
    EXPECT_EQ(is_recorded_process(c.facts, c.written, "tandrel-listener.exe"), c.expected) << c.name;
  }
}

TEST(DuplicateListener, HandoffChildSkipsTheCheckWhenItsValueIsText) {
  TempDir dir;
  testing::HelperProcess live("wait_a_minute", {});
  ASSERT_TRUE(live.started());
  write_text(dir.path() / "info.json", "{}");  // written after it started
  const std::uint32_t pid = live.pid();
  const auto other = [pid](const std::filesystem::path&) -> std::optional<std::uint32_t> { return pid; };
  {
    // Being set is what counts: an empty value is valid text and skips the check, although a live
    // owner is recorded.
    ScopedEnv handoff_child("VESK_HANDOFF_CHILD", "");
    EXPECT_EQ(check_duplicate_listener(dir.path(), platform::current_pid(), false, false, other), std::nullopt);
  }
  // A value that is not UTF-8 is treated like an unset one, so the check runs and reports the live
  // owner.
  ScopedEnv not_text("VESK_HANDOFF_CHILD", "\xFF");
  EXPECT_EQ(check_duplicate_listener(dir.path(), platform::current_pid(), false, false, other), pid);
}

}  // namespace
}  // namespace tandrel
