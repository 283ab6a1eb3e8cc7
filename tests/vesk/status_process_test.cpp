// `vesk status` and the listings against real listener processes, and the
// promise that looking changes nothing.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/base/clock.h"
#include "common/layout/layout.h"
#include "common/store/registry.h"
#include "common/store/spool.h"
#include "common/store/stored_listing.h"
#include "support/child_process.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "support/vesk_home.h"
#include "vesk/home/status_report.h"
#include "vesk/home/status_view.h"
#include "vesk/output/version.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

// Runs the vesk program as child processes against a home of the test's own. Tests start listeners
// with listen, use run for commands that end by themselves, and read or change the files under
// home() directly where a state is hard to reach through commands.
class StatusProcess : public ::testing::Test, protected VeskHome {
 protected:
  // A fixed width keeps the table rows matched below independent of the terminal the tests run in.
  static inline const Env kWide{{"COLUMNS", "200"}};

  std::unique_ptr<ChildProcess> vesk(const std::vector<std::string>& arguments) const {
    return start_vesk(arguments, kWide);
  }

  Finished run(const std::vector<std::string>& arguments) const { return run_vesk(arguments, kWide); }

  // Returns once the registry gives an address for the id, trying every 20 ms for up to 10 s, so
  // that a send right after it finds the listener. On a timeout the EXPECT records the child's
  // error output, but the child is still returned and the test goes on. The session id is "s-"
  // plus the id, which the JSON checks rely on.
  std::unique_ptr<ChildProcess> listen(const std::string& id) const {
    auto child = vesk({"poll", id, "listen", "--interval-ms", "100", "--session-id", "s-" + id});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!lookup_agent_address(id, home() / "veskery") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(lookup_agent_address(id, home() / "veskery")) << child->err();
    return child;
  }

};

// The line of a table whose first cell is the id (nested ids are indented).
std::string table_line(const std::string& table, const std::string& id) {
  std::size_t start = 0;
  // Only text ended by a newline counts as a line; a last piece without one is not looked at.
  for (std::size_t end; (end = table.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = table.substr(start, end - start);
    const auto first = line.find_first_not_of(' ');
    // The space after the id is part of the comparison, so "idle" does not match the row of
    // "idle-w1". The line is returned with its indentation, which the nested row is checked for.
    if (first != std::string::npos && line.compare(first, id.size() + 1, id + " ") == 0) return line;
  }
  return {};
}

// Builds five rows in one home: idle, busy and idle-w1 are real processes, while ghost and broken
// are only files. The same state is then read as JSON, as a table, as the detail of one listener
// and through gather_status in this process, so the expected counts below depend on everything set
// up here.
TEST_F(StatusProcess, ShowsLiveIdleBusyDeadNestedAndUnreadableListeners) {
  auto idle = listen("idle");
  auto busy = listen("busy");
  auto worker = listen("idle-w1");  // nested in idle's perch
  // The session of busy is at work: arrivals wait in its spool.
  std::filesystem::remove(perch("busy") / ".idle-ready");
  // The two clock readings enclose both sends, so the time of the oldest message can be checked
  // against a range without knowing the exact second it was stored in.
  const std::int64_t sent_from = now_secs();
  EXPECT_EQ(run({"send", "busy", "first", "--from", "bob"}).status, 0);
  EXPECT_EQ(run({"send", "busy", "second", "--from", "carol"}).status, 0);
  const std::int64_t sent_until = now_secs();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The checks below need exactly two waiting messages, so wait until both can be seen in the
  // spool. A read that gives no value counts as empty and is tried again until the deadline.
  while (list_undelivered_unchanged(perch("busy"), now_secs()).value_or(std::vector<SpoolRow>{}).size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(run({"alarm", "idle", "+2h", "check the build"}).status, 0);

  // A record left by a listener that is gone, and one nobody can read.
  auto gone = vesk({"--help"});
  // The child must have ended before its pid goes into the ghost record, or the record would name
  // a live process. Asking for help is just a quick way to get such a pid.
  ASSERT_TRUE(gone->wait(10s));
  write_text(perch("ghost") / "info.json",
             nlohmann::json{{"vesk_id", "ghost"}, {"started", "2025-03-01 09:30:00 PST"}, {"mode", "msg"},
                            {"pid", gone->pid()}, {"session_id", "s-ghost"}, {"state", "listener"}}
                 .dump());
  // Both files of broken are malformed, so its row has to carry two errors, joined by "; ".
  write_text(perch("broken") / "info.json", "{not json");
  write_text(home() / "pulses" / "broken.json", "[{\"epoch\": 1,");
  // Alarm text set aside as unreadable, which nothing reads: named.
  write_text(home() / "pulses" / "ghost.json.unreadable-1", "[{\"epoch\": 1,");

  // Those that run, and the perch a running one is nested in.
  const auto running = nlohmann::json::parse(run({"status", "--json"}).out);
  // The three are idle, busy and idle-w1; ghost and broken are the two counted as left out.
  EXPECT_EQ(running["listeners"].size(), 3u) << running.dump(2);
  EXPECT_EQ(running["not_running_left_out"], 2);
  EXPECT_EQ(running["self"], nullptr);

  const Finished json_run = run({"status", "--json", "--all"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const auto document = nlohmann::json::parse(json_run.out);
  std::map<std::string, nlohmann::json> rows;
  for (const auto& row : document["listeners"]) rows[row["id"]] = row;
  // Asserted before the rows are used, because rows[] on a missing id would quietly add a null
  // row.
  ASSERT_EQ(rows.size(), 5u) << json_run.out;
  EXPECT_EQ(rows["idle"]["version"], kVeskVersion);

  EXPECT_EQ(rows["idle"]["alive"], true);
  EXPECT_EQ(rows["idle"]["pid"], idle->pid());
  EXPECT_EQ(rows["idle"]["idle"], true);
  EXPECT_EQ(rows["idle"]["session_id"], "s-idle");
  EXPECT_EQ(rows["idle"]["waiting"], 0);
  EXPECT_EQ(rows["idle"]["alarms"], 1);
  EXPECT_EQ(rows["idle"]["next_alarm_message"], "check the build");
  // The port differs from run to run, so only its form is checked.
  EXPECT_TRUE(std::regex_match(rows["idle"]["address"].get<std::string>(), std::regex(R"(127\.0\.0\.1:\d+)")));

  EXPECT_EQ(rows["busy"]["alive"], true);
  EXPECT_EQ(rows["busy"]["idle"], false);
  EXPECT_EQ(rows["busy"]["waiting"], 2);
  EXPECT_GE(rows["busy"]["oldest_waiting_at"], sent_from);
  EXPECT_LE(rows["busy"]["oldest_waiting_at"], sent_until);

  EXPECT_EQ(rows["idle-w1"]["parent"], "idle");
  EXPECT_EQ(rows["idle-w1"]["alive"], true);
  EXPECT_EQ(rows["idle-w1"]["pid"], worker->pid());

  EXPECT_EQ(rows["ghost"]["alive"], false);
  EXPECT_EQ(rows["ghost"]["listener"], "stopped");
  // 09:30 PST is 17:30 UTC, that is 63000 s after the UTC midnight at 1740787200.
  EXPECT_EQ(rows["ghost"]["started"], 1'740'850'200);  // 2025-03-01 09:30:00 PST
  EXPECT_EQ(rows["ghost"]["pid"], gone->pid());
  const std::string ghost_error = rows["ghost"]["error"].get<std::string>();
  // The path of the file stands between the two parts checked, and it changes with the temporary
  // home, so the start and the end are matched separately.
  EXPECT_TRUE(ghost_error.starts_with("unreadable alarm text was set aside in ")) << ghost_error;
  EXPECT_NE(ghost_error.find("ghost.json.unreadable-1; nothing reads it"), std::string::npos) << ghost_error;
  EXPECT_EQ(rows["broken"]["error"],
            "info.json cannot be read as a listener record; the pulse file cannot be read as a list of alarms");

  EXPECT_NE(run({"status"}).out.find("\n2 more stopped or never started: vesk status --all\n"), std::string::npos);
  const Finished table = run({"status", "--all"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("ID ")) << table.out;
  // The alarm was set two hours ahead and some seconds have passed since, but times are rounded:
  // the text stays "2h" as long as at least 5400 s are left.
  EXPECT_TRUE(std::regex_search(table_line(table.out, "idle"), std::regex(R"(^idle +running +\d+ +idle +0 +1, next in 2h )")))
      << table.out;
  // "now" is allowed because the message may have been sent in the same second as the table is
  // made.
  EXPECT_TRUE(std::regex_search(table_line(table.out, "busy"), std::regex(R"(^busy +running +\d+ +busy +2, oldest (\d+s ago|now) )")))
      << table.out;
  EXPECT_TRUE(table_line(table.out, "idle-w1").starts_with("  idle-w1 ")) << table.out;
  // A stopped listener is neither idle nor busy, so its session cell is a dash, although its pid
  // is still shown.
  EXPECT_TRUE(std::regex_search(table_line(table.out, "ghost"), std::regex(R"(^ghost +stopped +\d+ +- +0 +0 )"))) << table.out;
  EXPECT_NE(table.out.find("! broken: info.json cannot be read"), std::string::npos) << table.out;

  const Finished one = run({"status", "busy"});
  EXPECT_EQ(one.status, 0);
  // The messages are numbered in the order they were sent, bob's before carol's.
  EXPECT_TRUE(std::regex_search(one.out, std::regex(R"(\n  #1 from bob, [^\n]+\n  #2 from carol, )"))) << one.out;

  // The same report read in this process under a clock set 12 s after the
  // oldest message: the ages are exact.
  ScopedEnv tandrel_home("TANDREL_HOME", home().string());
  // The fake clock acts only in this process, since child processes read their own, which is why
  // the report is gathered here and not by running vesk. It is installed after the waits above, as
  // those need time to move.
  FakeClock fake(rows["busy"]["oldest_waiting_at"].get<std::int64_t>() + 12);
  ScopedClock use_fake(fake);
  const auto report = gather_status(std::nullopt, now_secs());
  ASSERT_TRUE(report) << report.error();
  EXPECT_NE(table_line(status_table(*report, 200), "busy").find("  2, oldest 12s ago  "), std::string::npos);

  // Listeners must end with status 0 on SIGINT; a crash or a hang of more than 10 s fails here.
  for (auto* child : {idle.get(), busy.get(), worker.get()}) {
    child->send_signal(SIGINT);
    EXPECT_EQ(child->wait(10s), 0) << child->err();
  }
}

// What gather_status makes of the home the environment names: 0 when it says
// that the home cannot be read, 1 when it takes it for a missing home, 2 for
// anything else.
int judge_hidden_home() {
  const auto report = gather_status(std::nullopt, now_secs());
  if (!report) return report.error().find("cannot be read: Permission denied") != std::string::npos ? 0 : 2;
  // A report whose home is unset is how a missing directory is told.
  return report->home ? 2 : 1;
}

// Helper: judge_hidden_home as another user.
int judge_hidden_home_as_other_user(const std::vector<std::string>&) {
  constexpr uid_t kUnprivileged = 65534;
  // The order matters: groups and group id have to go while the process is still root, as it may
  // no longer change them after setuid. The status 101 keeps a failed change of user apart from
  // the verdicts 0 to 2.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 || ::setuid(kUnprivileged) != 0) return 101;
  return judge_hidden_home();
}
// Registered during static initialisation under the name that the test below hands to
// HelperProcess.
const HelperRegistration hidden_home_helper("judge_hidden_home_as_other_user", &judge_hidden_home_as_other_user);

// Another user's home below a directory we may not enter exists all the
// same: it cannot be read, which is not what a missing home says.
TEST_F(StatusProcess, AHomeHiddenFromUsIsUnreadableNotMissing) {
  const std::filesystem::path locked = dir_.path() / "locked";
  std::filesystem::create_directories(locked / "home" / "veskery");
  // Root passes through any mode, so taking all rights away would not stop it. As root, the
  // directory is left open to its owner only and another user does the looking; otherwise this
  // user locks itself out.
  std::filesystem::permissions(locked, ::geteuid() == 0 ? std::filesystem::perms::owner_all
                                                         : std::filesystem::perms::none);
  ScopedEnv hidden("TANDREL_HOME", (locked / "home").string());
  if (::geteuid() == 0) {
    // A process of its own, because giving up root cannot be undone and would affect the tests
    // that follow. TANDREL_HOME is set before it starts.
    HelperProcess other("judge_hidden_home_as_other_user", {});
    EXPECT_EQ(other.wait(), 0);
  } else {
    EXPECT_EQ(judge_hidden_home(), 0);
  }
  // Entry is given back because the tree below could not be removed without it.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

// A home of many listeners is read on several threads: every listener is
// there once, in order, with its own files' content.
TEST_F(StatusProcess, ManyListenersAreEachReadOnceWithTheirOwnFiles) {
  ScopedEnv home_env("TANDREL_HOME", home().string());
  constexpr int kListeners = 70;
  const std::int64_t now = now_secs();
  for (int i = 0; i < kListeners; ++i) {
    // Two digits make the order by name the order by number: m02 comes before m10.
    const std::string id = fmt::format("m{:02}", i);
    write_text(perch(id) / "info.json",
               nlohmann::json{{"vesk_id", id}, {"started", "2025-03-01 09:30:00 PST"}, {"mode", fmt::format("mode-{}", i)},
                              {"pid", 1}, {"session_id", "s-" + id}, {"state", "listener"}}
                   .dump());
    // Listener i gets i % 4 messages, none to three, and each body names its listener: m06 holds
    // "m06 #0" and "m06 #1". Content that ends up with the wrong listener therefore shows in the
    // mode, the count or the body.
    for (int k = 0; k < i % 4; ++k) ASSERT_TRUE(enqueue_message(perch(id), "bob", fmt::format("{} #{}", id, k), now));
  }
  const auto report = gather_status(std::nullopt, now);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->listeners.size(), static_cast<std::size_t>(kListeners));
  for (int i = 0; i < kListeners; ++i) {
    const ListenerStatus& listener = report->listeners[i];
    EXPECT_EQ(listener.id, fmt::format("m{:02}", i));
    EXPECT_EQ(listener.mode, fmt::format("mode-{}", i));
    ASSERT_EQ(listener.waiting.size(), static_cast<std::size_t>(i % 4)) << listener.id;
    for (int k = 0; k < i % 4; ++k) EXPECT_EQ(listener.waiting[k].body, fmt::format("{} #{}", listener.id, k));
  }
}

// Asking about one unknown listener is an error with status 4, while alarms and spool take it as
// an empty list: status 0, nothing on standard output and a note on standard error.
TEST_F(StatusProcess, MissingHomeIsNoListenersAndStaysMissing) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"status"}, 0, "no listeners in " + display_path(home()) + " (it does not exist)\n", ""},
      {{"status", "alpha"}, 4, "", "vesk: nothing is known of a listener alpha in " + display_path(home()) + "\n"},
      {{"alarms", "alpha"}, 0, "", "no alarms pending for alpha\n"},
      {{"spool", "alpha"}, 0, "", "no messages waiting for alpha\n"},
  };
  for (const auto& c : cases) {
    const Finished result = run(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.arguments[0];
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // Every --json names the home looked in, whether or not it exists.
  for (const std::vector<std::string>& command : {std::vector<std::string>{"status", "--json"},
                                                  {"alarms", "alpha", "--json"}, {"spool", "alpha", "--json"}}) {
    const auto named = nlohmann::json::parse(run(command).out);
    EXPECT_EQ(named["home"], display_path(home())) << command[0];
    EXPECT_EQ(named["home_exists"], false) << command[0];
  }
  const auto json = nlohmann::json::parse(run({"status", "--json"}).out);
  EXPECT_TRUE(json["listeners"].empty());
  // Checked after all the reading commands, since any of them might have made the directory while
  // opening something in it.
  EXPECT_FALSE(std::filesystem::exists(home()));

  // Two ids, an unknown option and ".." as an id are all wrong usage, status 2, and must not
  // create the home either.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"status", "a", "b"}, {"status", "--bogus"}, {"status", ".."}}) {
    EXPECT_EQ(run(bad).status, 2) << bad[1];
  }
  EXPECT_FALSE(std::filesystem::exists(home()));
}

TEST_F(StatusProcess, LookingChangesNoFile) {
  {
    // The inner scope ends the listeners before the snapshot is taken, so that no running process
    // can change the home between the two snapshots.
    auto busy = listen("busy");
    auto worker = listen("busy-w2");
    std::filesystem::remove(perch("busy") / ".idle-ready");
    EXPECT_EQ(run({"send", "busy", "kept", "--from", "bob"}).status, 0);
    EXPECT_EQ(run({"alarm", "busy", "+1h", "later"}).status, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The message must be in the spool before the listener is stopped, so that later looks find
    // something waiting there.
    while (list_undelivered_unchanged(perch("busy"), now_secs()).value_or(std::vector<SpoolRow>{}).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    for (auto* child : {busy.get(), worker.get()}) {
      child->send_signal(SIGINT);
      EXPECT_EQ(child->wait(10s), 0) << child->err();
    }
  }
  // A spool someone queued to without a listener, in an old-style home.
  EXPECT_EQ(run({"send", "--queue", "cold", "waiting", "--from", "bob"}).status, 0);

  const auto before = tree_snapshot(home());
  // These make sure the snapshot really holds a spool and a registry; two empty snapshots would be
  // equal and prove nothing.
  ASSERT_TRUE(before.contains("veskery/busy/spool.db"));
  ASSERT_TRUE(before.contains("veskery/.registry"));
  for (const auto& [name, content] : before) {
    // SQLite keeps these side files next to a database in use. With none there beforehand, one
    // left behind by a look shows up as a difference in the comparison.
    EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm")) << name;
  }
  // Covers a listener with messages, a nested one, a spool that never had a listener and an id
  // nobody knows.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"status"}, {"status", "--json"}, {"status", "busy"}, {"status", "busy-w2", "--json"}, {"status", "nobody"},
           {"alarms", "busy"}, {"alarms", "nobody"}, {"spool", "busy"}, {"spool", "cold"}, {"spool", "nobody"}}) {
    const Finished result = run(arguments);
    // Only status treats an unknown id as an error; alarms and spool answer nobody with 0.
    EXPECT_EQ(result.status, arguments.back() == "nobody" && arguments[0] == "status" ? 4 : 0)
        << arguments[0] << " " << result.err;
  }
  EXPECT_EQ(tree_snapshot(home()), before);
}

}  // namespace
}  // namespace tandrel::testing
