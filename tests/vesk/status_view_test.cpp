// How status is shown: relative times, a table that fits its width, JSON keys.
#include "vesk/home/status_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base/time_text.h"
#include "support/temp_dir.h"
#include "vesk/output/colour_choice.h"

namespace tandrel::testing {
namespace {

// A fixed present, passed in by each test, so that no result depends on the real clock.
constexpr std::int64_t kNow = 1'700'000'000;

// Rounded, not cut: "+2d" a second later is still "in 2d".
TEST(StatusView, RelativeTimesUseTheLargestUnitRounded) {
  // Halves round away from zero: 5399 s is just under an hour and a half and gives 1h, 5400 s
  // gives 2h. Rounding can also carry into the next unit: 3599 s would be 60 minutes and is shown
  // as 1h.
  const struct {
    std::int64_t offset;
    const char* text;
  } cases[] = {
      {0, "now"},          {12, "in 12s"},        {-12, "12s ago"},    {59, "in 59s"},   {60, "in 1m"},
      {299, "in 5m"},      {269, "in 4m"},        {-3599, "1h ago"},   {3600, "in 1h"},  {-86399, "1d ago"},
      {86400 * 3, "in 3d"}, {2 * 86400 - 1, "in 2d"}, {5399, "in 1h"},       {-5400, "2h ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_time(kNow + c.offset, kNow), c.text) << c.offset;
  // The difference is 2^64 - 1 seconds, more than a signed 64-bit number holds. Divided by 86400
  // it leaves 25215 s over, less than half a day, so the days are rounded down.
  EXPECT_EQ(relative_time(INT64_MAX, INT64_MIN), "in 213503982334601d");  // no overflow
}

// Three listeners that the tests address by position: 0 is running with messages and an alarm, 1
// is nested in it and stopped with an error, 2 has never run and only has an alarm. Every call
// returns a new report, so tests may change theirs freely.
StatusReport sample_report() {
  StatusReport report;
  report.home = "/h";
  report.now = kNow;
  ListenerStatus busy;
  busy.id = "busy";
  busy.perch = "/h/veskery/busy";
  busy.alive = true;
  busy.run = ListenerRun::running;
  busy.pid = 4242;
  busy.mode = "msg";
  busy.session_id = "session-with-a-rather-long-identifier";
  busy.address = "127.0.0.1:40123";
  busy.project = "tandrel";
  busy.branch = "main";
  // The second message has an empty sender, for the text shown in place of a name.
  busy.waiting = {{1, "bob", "", kNow - 12}, {2, "", "", kNow - 3}};
  // The line break must not reach the table, where a listener takes one row.
  busy.alarms = {{kNow + 240, "check the build of the whole project\nthen report"}};
  ListenerStatus worker;
  worker.id = "busy-w1";
  worker.parent = "busy";
  worker.perch = "/h/veskery/busy/nested/busy-w1";
  // A word where a number would stand: pid itself stays unset and the text is shown instead.
  worker.pid_text = "BUSY";
  worker.run = ListenerRun::stopped;
  worker.errors = {"info.json cannot be read as a listener record"};
  ListenerStatus never;
  never.id = "never";
  never.perch = "/h/veskery/never";
  // One second short of two days, which still has to read "in 2d".
  never.alarms = {{kNow + 2 * 86400 - 1, "in two days"}};
  report.listeners = {busy, worker, never};
  return report;
}

TEST(StatusView, TableAlignsColumnsAndFitsTheWidth) {
  const std::string wide = status_table(sample_report(), 200);
  EXPECT_TRUE(wide.starts_with("ID         LISTENER       PID   SESSION  WAITING            ALARMS    ")) << wide;
  EXPECT_NE(wide.find("\nnever      never started  -     -        0                  1, next in 2d "), std::string::npos)
      << wide;
  EXPECT_NE(wide.find("busy       running        4242  busy     2, oldest 12s ago  1, next in 4m "), std::string::npos)
      << wide;
  // Even at 200 columns the alarm text is cut to 28 characters and the session id to 20, counting
  // the ellipsis.
  EXPECT_NE(wide.find(" check the build of the whol…  tandrel@main"), std::string::npos) << wide;
  EXPECT_NE(wide.find("  session-with-a-rath…  "), std::string::npos) << wide;
  EXPECT_NE(wide.find("127.0.0.1:40123"), std::string::npos);
  EXPECT_NE(wide.find("\n  busy-w1  stopped        BUSY  -        0"), std::string::npos) << wide;
  // Errors come after all the rows, as notes that name their listener.
  EXPECT_TRUE(wide.ends_with("! busy-w1: info.json cannot be read as a listener record\n")) << wide;

  for (const std::size_t width : {70u, 80u, 100u}) {
    const std::string narrow = status_table(sample_report(), width);
    std::size_t start = 0;
    for (std::size_t end; (end = narrow.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = narrow.substr(start, end - start);
      if (line.starts_with("!")) continue;  // error notes are not cut
      std::size_t points = 0;
      // Counts characters, not bytes: UTF-8 continuation bytes have 10 as their top bits and are
      // skipped, so the three bytes of "…" count as one.
      for (const char c : line) points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      EXPECT_LE(points, width) << line;
    }
    // Shows that something was really cut at this width, so the limit above was put to the test.
    EXPECT_NE(narrow.find("…"), std::string::npos) << narrow;
  }
}

// The other machines' listeners follow this machine's, more rows than it
// has listeners of its own: each row is coloured by its own listener.
TEST(StatusView, RemoteRowsFollowTheLocalOnesEachInItsOwnColours) {
  StatusReport report = sample_report();
  // One local listener against three remote rows: a row coloured by its position in the local list
  // would have no listener to go by.
  report.listeners.resize(1);  // busy, running
  report.remote = {{"web", "devbox", false, kNow - 60, "1.11.24"},
                   {"ci", "devbox", true, kNow - 5, {}},
                   {"far", "edge", false, {}, {}}};
  // The switch outlives this test, so it is turned off again as soon as the table is made; the
  // other tests compare text without colour codes.
  set_command_colour(true);
  const std::string table = status_table(report, 200);
  set_command_colour(false);
  const std::string green = "\x1b[32m", yellow = "\x1b[33m", reset = "\x1b[0m";
  // Finds a row by the address at the start of a line and returns it without its newline, or an
  // empty string, which fails the checks below.
  const auto row = [&](const std::string& address) {
    const auto start = table.find("\n" + address + " ");
    return start == std::string::npos ? std::string() : table.substr(start + 1, table.find('\n', start + 1) - start - 1);
  };
  for (const auto& [address, session] : {std::pair{"busy", yellow + "busy"}, {"web@devbox", green + "idle"},
                                         {"ci@devbox", yellow + "busy"}, {"far@edge", green + "idle"}}) {
    const std::string line = row(address);
    EXPECT_NE(line.find(green + "running" + reset), std::string::npos) << address << ": " << table;
    // The colour code is matched together with the word, so "busy" as a listener's id does not
    // count as its session state.
    EXPECT_NE(line.find(session + reset), std::string::npos) << address << ": " << table;
  }
  // Its version, as its machine's bridge tells it.
  EXPECT_TRUE(row("web@devbox").ends_with("  1.11.24")) << table;
  // A version that is not known is a dash in the table and null in the JSON.
  EXPECT_TRUE(row("ci@devbox").ends_with("  -")) << table;
  // Set before the JSON is made. A report with neither a bridge nor remote listeners has no
  // "remote" key at all, as the list of top-level keys in the last test shows.
  report.bridge = bridge::BridgeView{"laptop", true, "tls://10.0.0.1:4222", 0};
  const auto document = nlohmann::json::parse(status_json(report, false));
  EXPECT_EQ(document["remote"][0]["address"], "web@devbox");
  EXPECT_EQ(document["remote"][0]["version"], "1.11.24");
  EXPECT_EQ(document["remote"][1]["version"], nullptr);
}

TEST(StatusView, EmptyReportSaysNoListenersAndWhere) {
  StatusReport empty;
  // With home unset the message falls back to looked_in and adds that the directory does not
  // exist; once home is set, that remark goes.
  empty.looked_in = "/h";
  EXPECT_EQ(status_table(empty, 80), "no listeners in /h (it does not exist)\n");
  empty.home = "/h";
  EXPECT_EQ(status_detail(empty), "no listeners in /h\n");
}

TEST(StatusView, DetailListsSendersAndEveryAlarm) {
  StatusReport report = sample_report();
  report.listeners.resize(1);
  // The table names only the next alarm, so a second one is needed to see that the detail lists
  // them all.
  report.listeners[0].alarms.push_back({kNow + 7200, "later"});
  const std::string detail = status_detail(report);
  EXPECT_NE(detail.find("waiting     2, oldest 12s ago\n  #1 from bob, 12s ago\n  #2 from (no sender), 3s ago\n"),
            std::string::npos)
      << detail;
  EXPECT_NE(detail.find("alarms      2\n  in 4m "), std::string::npos) << detail;
  EXPECT_NE(detail.find("  in 2h "), std::string::npos) << detail;
  EXPECT_NE(detail.find("session id  session-with-a-rather-long-identifier\n"), std::string::npos) << detail;
  EXPECT_NE(detail.find("listener    running (pid 4242)\n"), std::string::npos) << detail;
}

// The stored start is read back to the instant, and shown in local time with
// the offset then in force; a text that cannot be read back is shown as it
// stands.
TEST(StatusView, StartIsShownInLocalTimeAndAsEpochSeconds) {
  StatusReport report = sample_report();
  report.listeners[0].started = "2023-11-14 22:13:20 PT";
  // The instant shown comes from this number. 1'700'000'000 is 22:13:20 in UTC, not in PT, so a
  // time worked out again from the text above would not match.
  report.listeners[0].started_at = 1'700'000'000;
  // started_at stays unset here, which gives the bare text in the detail and null in the JSON.
  report.listeners[1].started = "not a time";
  const std::string detail = status_detail(report);
  // The expected text comes from the same conversion, so the test holds in any time zone.
  EXPECT_NE(detail.find("started     " + local_time_text(1'700'000'000) + "\n"), std::string::npos) << detail;
  EXPECT_NE(detail.find("started     not a time\n"), std::string::npos) << detail;
  EXPECT_NE(detail.find("listener    stopped (it let go of the perch: pid BUSY)\n"), std::string::npos) << detail;
  const auto document = nlohmann::json::parse(status_json(report, false));
  EXPECT_EQ(document["listeners"][0]["started"], 1'700'000'000);
  EXPECT_EQ(document["listeners"][0]["started_text"], "2023-11-14 22:13:20 PT");
  EXPECT_EQ(document["listeners"][1]["started"], nullptr);
  EXPECT_EQ(document["listeners"][0]["listener"], "running");
  EXPECT_EQ(document["listeners"][1]["listener"], "stopped");
  // The JSON value has an underscore where the table writes "never started".
  EXPECT_EQ(document["listeners"][2]["listener"], "never_started");
}

TEST(StatusView, JsonHasStableKeysAndEpochSeconds) {
  const auto document = nlohmann::json::parse(status_json(sample_report(), false));
  EXPECT_EQ(document["now"], kNow);
  const auto& busy = document["listeners"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : busy.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  // The list is exact, so adding, dropping or renaming a key fails here and has to be a deliberate
  // change for whoever reads the JSON. Keys without a value are still present, as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"address", "alarms", "alive", "branch", "error", "id", "idle",
                                            "listener", "mode", "next_alarm_at", "next_alarm_message",
                                            "oldest_waiting_at", "parent", "perch", "pid", "pid_text", "project",
                                            "session_id", "started", "started_text", "state", "version",
                                            "waiting"}));
  std::vector<std::string> top;
  for (const auto& [key, value] : document.items()) top.push_back(key);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"errors", "home", "home_exists", "listeners", "not_running_left_out", "now",
                                           "self"}));
  EXPECT_EQ(busy["waiting"], 2);
  EXPECT_EQ(busy["oldest_waiting_at"], kNow - 12);
  EXPECT_EQ(busy["next_alarm_at"], kNow + 240);
  EXPECT_EQ(busy["error"], nullptr);
  EXPECT_EQ(document["listeners"][1]["parent"], "busy");
  EXPECT_EQ(document["listeners"][1]["pid_text"], "BUSY");
  EXPECT_EQ(busy["idle"], false);
  EXPECT_EQ(document["listeners"][1]["idle"], nullptr);  // not running: neither idle nor busy
  EXPECT_FALSE(document["listeners"][1]["error"].is_null());

  // The second argument adds the messages and alarms themselves; the exact key list above shows
  // that they are absent without it. An empty sender stays an empty string here, where the detail
  // text says "(no sender)".
  const auto detail = nlohmann::json::parse(status_json(sample_report(), true));
  EXPECT_EQ(detail["listeners"][0]["waiting_messages"][1]["from_id"], "");
  EXPECT_EQ(detail["listeners"][0]["pending_alarms"][0]["epoch"], kNow + 240);
}

}  // namespace
}  // namespace tandrel::testing
