// The vesk command line as a person meets it: every status and every fault
// text of the commands, run against the real executable in a private home.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/base/message_id.h"
#include "common/layout/layout.h"
#include "common/store/registry.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/message_ids.h"
#include "support/kill_process.h"
#include "support/temp_dir.h"
#include "vesk/output/colour_choice.h"
#include "vesk/commands/command_table.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

// What one finished run left behind. A status of -1 stands for a run that gave no exit status: it
// outlasted its time limit or could not be started. No case expects -1, so such a run fails its
// comparison too.
struct Finished {
  int status;
  std::string out;
  std::string err;
};

// Each test gets its own temporary directory with a home path inside it that does not exist until
// a command or the test itself writes there. The commands of one test share that home, so what an
// earlier one queued, scheduled or removed decides what a later one prints. For that reason the
// rows of many case tables cannot be reordered.
class CommandCases : public ::testing::Test {
 protected:
  // Starts the executable and returns without waiting for it, which run() needs for its time limit
  // and listen() for a child that goes on running. HOME and USERPROFILE point into the temporary
  // directory, the zone is UTC so that printed times can be compared as text, and COLUMNS gives a
  // fixed width. The pairs in extra go after these defaults.
  std::unique_ptr<ChildProcess> vesk(const std::vector<std::string>& arguments,
                                     std::vector<std::pair<std::string, std::string>> extra = {}) const {
    std::vector<std::pair<std::string, std::string>> env = {{"TANDREL_HOME", home().string()},
                                                            {"HOME", dir_.path().string()},
                                                            {"USERPROFILE", dir_.path().string()},
                                                            {"TZ", "UTC0"},
                                                            {"COLUMNS", "200"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(vesk_executable(), arguments, env, dir_.path());
  }

  // Runs a command to its end, for 20 seconds at most. A run that takes longer is reported with
  // its error text and comes back as status -1, so the test goes on to its other checks instead of
  // hanging.
  Finished run(const std::vector<std::string>& arguments,
               std::vector<std::pair<std::string, std::string>> extra = {}) const {
    auto child = vesk(arguments, std::move(extra));
    const auto status = child->wait(20s);
    EXPECT_TRUE(status.has_value()) << child->err();
    // The streams are read after the wait, so for a command that ended in time they hold what it
    // printed up to its end.
    return {status.value_or(-1), child->out(), child->err()};
  }

  // Runs vesk with input as its standard input.
  Finished run_with_input(const std::vector<std::string>& arguments, const std::string& input) const {
    // Files stand in for the three streams. The whole input is on disk before the child starts, so
    // a body of several megabytes needs nobody to feed a pipe while the child runs. The names are
    // the same on each call, so a call reads its results back before it returns.
    const std::filesystem::path in = dir_.path() / "stdin", out = dir_.path() / "stdout", err = dir_.path() / "stderr";
    write_text(in, input);
    platform::EnvironmentList env;
    // The child gets the test's own environment except for these two names. They are left out of
    // the copy because they are added below with the test's values, and a name that stood twice in
    // the list would leave it open which value counts.
    for (const auto& [name, value] : platform::environment()) {
      if (name != "TANDREL_HOME" && name != "TZ") env.emplace_back(name, value);
    }
    env.emplace_back("TANDREL_HOME", home().string());
    env.emplace_back("TZ", "UTC0");
    auto child = platform::spawn({vesk_executable(), arguments, env, dir_.path(), platform::StreamTarget::to_file(in),
                                  platform::StreamTarget::to_file(out), platform::StreamTarget::to_file(err)});
    // An ASSERT macro returns without a value and cannot be used in a function that returns one,
    // hence the expectation followed by an explicit return. The return also keeps the code below
    // from using a child that does not exist.
    EXPECT_TRUE(child.has_value());
    if (!child) return {-1, "", ""};
    // This wait has no time limit, unlike the one in run().
    const auto status = child->wait();
    return {status.value_or(-1), read_text(out), read_text(err)};
  }

  // Starts a listener and returns once its address can be looked up in the registry, so the
  // commands that follow meet a listener that is already registered. It looks every 20 ms for up
  // to 10 seconds. If the row never appears the expectation fails with the child's error text, and
  // the child is returned all the same.
  std::unique_ptr<ChildProcess> listen(const std::string& id) const {
    auto child = vesk({"poll", id, "listen", "--interval-ms", "100"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!lookup_agent_address(id, home() / "veskery") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(lookup_agent_address(id, home() / "veskery")) << child->err();
    return child;
  }

  // Only computes the path and creates nothing. Tests that expect a missing home, such as the
  // first status or forget --all, depend on that.
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path perch(const std::string& id) const { return home() / "veskery" / id; }

  // Root of what a test writes: the home and the stream files of run_with_input lie beneath it.
  TempDir dir_;
};

// A command line, its status and what its streams must hold. An empty
// expectation for standard output means it stays empty.
struct Case {
  std::vector<std::string> arguments;
  int status;
  std::string out;
  // A part of standard error that must be there. Unlike out, an empty text here asks for nothing,
  // so whatever the command prints to standard error passes.
  std::string err;
};

// Compares a finished run with its case. The arguments in the case only label the failure messages
// and nothing is run here, so the caller must pass the result of that same command line. The
// checks are expectations, so one wrong run can report its status, output and error text together,
// and the rest of a table still runs.
void expect_case(const Case& c, const Finished& finished) {
  std::string line;
  // The brackets make empty arguments and spaces visible in a failure: send, api and an empty
  // message show as [send] [api] [].
  for (const std::string& argument : c.arguments) line += " [" + argument + "]";
  EXPECT_EQ(finished.status, c.status) << "vesk" << line << "\n" << finished.err;
  // Searching for an empty text would succeed in any output, so the empty case needs a comparison
  // of its own. It catches a command that prints a fault to standard output as well.
  if (c.out.empty()) {
    EXPECT_EQ(finished.out, "") << "vesk" << line;
  } else {
    EXPECT_NE(finished.out.find(c.out), std::string::npos) << "vesk" << line << "\n" << finished.out;
  }
  EXPECT_NE(finished.err.find(c.err), std::string::npos) << "vesk" << line << "\n" << finished.err;
}

TEST_F(CommandCases, CommandsHelpAndFaultsOfTheCommandLine) {
  // Faults give status 2 with standard output empty, while help, version and completion give 0.
  // The version rows ask only for the leading "vesk ", so a new version number does not break
  // them. The misspelled "sned" is near enough to "send" for a suggestion, and "foo" is pointed to
  // the help instead.
  const Case cases[] = {
      {{}, 2, "", "vesk: a command is required"},
      {{"help"}, 0, "Usage: vesk <command>", ""},
      {{"--help"}, 0, "  status      show the listeners that run", ""},
      {{"version"}, 0, "vesk ", ""},
      {{"-V"}, 0, "vesk ", ""},
      {{"send", "web", "hi", "--form", "api"}, 2, "", "vesk send: unknown option \"--form\"; did you mean --from?"},
      {{"help", "send"}, 0, "Usage: vesk send [OPTIONS] recipient body", ""},
      {{"send", "--help"}, 0, "Usage: vesk send [OPTIONS]", ""},
      {{"help", "sned"}, 2, "", "\"sned\" is not a vesk command. Did you mean \"send\"?"},
      {{"foo"}, 2, "", "vesk: \"foo\" is not a vesk command.\nRun 'vesk help'"},
      {{"Status"}, 2, "", "Did you mean \"status\"?"},
      {{"stauts"}, 2, "", "Did you mean \"status\"?"},
      {{"--foo"}, 2, "", "vesk: unknown option \"--foo\""},
      {{"status", "--foo"}, 2, "", "vesk status: The following argument was not expected: --foo"},
      {{"--version"}, 0, "vesk ", ""},
      {{"completion", "tcsh"}, 2, "", "vesk completion: shell: tcsh not in {bash,zsh,fish,powershell}"},
      {{"completion", "fish"}, 0, "complete -c vesk -f -a '(__vesk_complete)'\n", ""},
      {{"completion", "bash"}, 0, "complete -F _vesk vesk\n", ""},
      {{"__complete", "1", "help", "forg"}, 0, "forget\n", ""},
  };
  for (const Case& c : cases) expect_case(c, run(c.arguments));
}

TEST_F(CommandCases, TextThatStartsWithADashGoesAfterTheSeparator) {
  // The order of the rows matters. The refused sends come first and must queue nothing, which the
  // "(1 waiting)" of the first accepted send shows: had one of them been kept, the count would be
  // higher. The send from bob then makes it 2.
  const Case cases[] = {
      {{"send", "zz", "-h is for help"}, 2, "", "vesk send: unknown option \"-h is for help\"; a text that starts "
                                                "with a dash (a negative number too) goes after --"},
      {{"send", "zz", "-1"}, 2, "", "vesk send: unknown option \"-1\"; a text that starts with a dash"},
      {{"send", "zz", "-world"}, 2, "", "vesk send: unknown option \"-world\""},
      {{"alarm", "zz", "+5m", "-hi there"}, 2, "", "vesk alarm: unknown option \"-hi there\""},
      {{"send", "--queue", "zz", "--", "-world"}, 0, "queued in the spool of zz (1 waiting)", ""},
      {{"send", "--from", "bob", "--queue", "zz", "--", "-h"}, 0, "queued in the spool of zz (2 waiting)", ""},
      {{"alarm", "zz", "+5m", "--", "-hi there"}, 0, "alarm for zz due at ", ""},
  };
  for (const Case& c : cases) expect_case(c, run(c.arguments));
  // Only what came after the separator was kept.
  const Finished spool = run({"spool", "zz"});
  // The two tabs in a row are an empty sender column, since this message was sent without --from.
  // The row from bob has his name between the tabs.
  EXPECT_NE(spool.out.find("\t\t-world\n"), std::string::npos) << spool.out;
  EXPECT_NE(spool.out.find("\tbob\t-h\n"), std::string::npos) << spool.out;
  EXPECT_NE(run({"alarms", "zz"}).out.find("\t-hi there\n"), std::string::npos);
}

TEST_F(CommandCases, SendersAreCheckedAsRecipientsAre) {
  // Nothing is known of zz, yet the rows with a bad --from or --wait expect the fault of that
  // option and not the refusal of an unknown recipient. In the last row no listener runs, so the
  // wait must run out: a bare 1 is taken as one second, the status is 3, and the line goes to
  // standard output because the message did stay queued.
  const Case cases[] = {
      {{"send", "zz", "hi", "--from", ""}, 2, "", "vesk send: --from: not a listener id: \"\": it is empty"},
      {{"send", "zz", "hi", "--from", ".."}, 2, "", "--from: not a listener id: \"..\""},
      {{"send", "..", "hi"}, 2, "", "not a listener id: \"..\""},
      {{"send", "zz", "hi", "--wait", "soon"}, 2, "", "'soon' is not a duration such as 500ms, 30s, 5m, 2h, 1d, 1w or 1h30m"},
      {{"send", "--queue", "zz", "hi", "--wait", "1"}, 3, "still queued in the spool of zz after 1s: ", ""},
  };
  for (const Case& c : cases) expect_case(c, run(c.arguments));
}

// A send that would go astray is refused with status 2 and makes nothing: an
// id nothing is known of (a typo, most likely), an empty message, a message
// to the sender's own id. --queue sends to an id nothing is known of all the
// same.
TEST_F(CommandCases, SendsThatWouldGoAstrayAreRefused) {
  // An alarm is enough to make api known without a listener ever running. It also gives the
  // mistyped "apii" below, one letter too long, something to be matched with.
  ASSERT_EQ(run({"alarm", "api", "+1h", "known by its alarm"}).status, 0);
  const Case cases[] = {
      {{"send", "apii", "typo"}, 2, "",
       "vesk: not sent to apii: nothing is known of apii here: no listener has run under that id, and no message or "
       "alarm waits for it; did you mean api?\nTo queue it all the same, for a listener that starts later under that "
       "id: vesk send --queue apii <message>\n"},
      {{"send", "zz", "x"}, 2, "", "vesk: not sent to zz: nothing is known of zz here: "},
      {{"send", "api", ""}, 2, "", "vesk: not sent to api: the message is empty\n"},
      {{"send", "api", "me", "--from", "api"}, 2, "", "vesk: not sent to api: api is the sender's own id"},
  };
  for (const Case& c : cases) expect_case(c, run(c.arguments));
  // An empty standard input must meet the same refusal as an empty argument, so the check cannot
  // look at the bare "-" alone.
  EXPECT_EQ(run_with_input({"send", "api", "-"}, "").err, "vesk: not sent to api: the message is empty\n");
  // A refusal must not leave a perch behind. A directory made on the way would be a trace of an id
  // that was only a typo.
  EXPECT_FALSE(std::filesystem::exists(perch("apii")));
  EXPECT_FALSE(std::filesystem::exists(perch("zz")));

  // The count of 1 shows that the earlier refused send to apii was not kept. With this message
  // waiting the id is known, so the next send works without --queue and makes it 2.
  expect_case({{"send", "--queue", "apii", "later"}, 0, "queued in the spool of apii (1 waiting)\n", ""},
              run({"send", "--queue", "apii", "later"}));
  // Known now: what waits for it makes it so.
  expect_case({{"send", "apii", "again"}, 0, "queued in the spool of apii (2 waiting)\n", ""},
              run({"send", "apii", "again"}));
  // Here api is known by its alarm alone. The count is 1 because the refused sends to api, the
  // empty ones and the one from itself, left nothing in the spool.
  expect_case({{"send", "api", "to an alarm's id"}, 0, "queued in the spool of api (1 waiting)\n", ""},
              run({"send", "api", "to an alarm's id"}));
}

TEST_F(CommandCases, SendJsonGivesTheReceiptForTools) {
  // The first message makes web known, so the second needs no --queue, and it makes the waiting
  // count in the receipt 2.
  ASSERT_EQ(run({"send", "--queue", "web", "first"}).status, 0);
  const Finished queued = run({"send", "web", "second", "--from", "api", "--json"});
  EXPECT_EQ(queued.status, 0) << queued.err;
  EXPECT_EQ(queued.err, "");
  // The parse throws on anything that is not one JSON document, so a stray line on standard output
  // fails the test too.
  const auto receipt = nlohmann::json::parse(queued.out);
  EXPECT_EQ(receipt.at("home"), display_path(home()));
  EXPECT_EQ(receipt.at("recipient"), "web");
  EXPECT_EQ(receipt.at("sender"), "api");
  EXPECT_EQ(receipt.at("receipt"), "queued");
  EXPECT_EQ(receipt.at("waiting"), 2);
  // The key has to be there with a null value: at() throws for a missing key, so leaving it out of
  // the receipt would fail as well.
  EXPECT_TRUE(receipt.at("held").is_null());
  EXPECT_TRUE(receipt.at("wait").is_null());
  // The id differs from run to run, so it is taken from the receipt, checked for its form, and
  // then used to build the exact sentence expected in text.
  const std::string id = receipt.at("id");
  EXPECT_TRUE(is_message_id(id)) << id;
  EXPECT_EQ(receipt.at("text"), "message " + id + " queued in the spool of web (2 waiting)");

  // With --json a refusal still gives status 2, but its receipt goes to standard output, where a
  // tool can read the suggestion as an array of ids. "wbe" is "web" with two letters swapped.
  const Finished refused = run({"send", "wbe", "typo", "--json"});
  EXPECT_EQ(refused.status, 2);
  const auto refusal = nlohmann::json::parse(refused.out);
  EXPECT_EQ(refusal.at("receipt"), "refused");
  EXPECT_EQ(refusal.at("did_you_mean"), nlohmann::json::array({"web"}));
  EXPECT_EQ(refusal.at("lines").size(), 2u);

  // No listener runs, so the 200 ms must pass without an answer. Status 3 tells of the wait that
  // ran out, and the receipt is printed nevertheless.
  const Finished waited = run({"send", "web", "third", "--json", "--wait", "200ms"});
  EXPECT_EQ(waited.status, 3);
  EXPECT_EQ(nlohmann::json::parse(waited.out).at("wait"), "queued");
}

// One word per state, the home named, and a status of its own for an id
// nothing is known of. An id that only has alarms waiting is listed too, and
// an id with a space works like any other.
TEST_F(CommandCases, StatusNamesEachStateAndRefusesAnUnknownId) {
  const std::string where = " in " + display_path(home());
  // This has to be the first command of the test: the alarms set below write to the home, and the
  // note that it does not exist would then be gone.
  expect_case({{"status"}, 0, "no listeners" + where + " (it does not exist)\n", ""}, run({"status"}));
  // Two ids that have only an alarm, and so never started. They are the 2 that the plain status
  // and its JSON count as left out below.
  ASSERT_EQ(run({"alarm", "later", "+2d", "wake"}).status, 0);
  ASSERT_EQ(run({"alarm", "a b", "+1h", "spaced"}).status, 0);
  // The expected table rows begin with a line break, which ties the id to the start of its line.
  // The due times read 2d and 1h although a moment has passed since the alarms were set, so the
  // remaining time must be rounded and not cut off.
  const Case cases[] = {
      // What does not run waits for --all.
      {{"status"}, 0, "no listener runs" + where + "; 2 stopped or never started (vesk status --all lists them)\n", ""},
      {{"status", "--all"}, 0, "\nlater  never started  -    -        0        1, next in 2d ", ""},
      {{"status", "--all"}, 0, "\na b    never started  -    -        0        1, next in 1h ", ""},
      {{"status", "later"}, 0, "listener    never started\n", ""},
      {{"status", "--json"}, 0, "\"listeners\": [],\n  \"not_running_left_out\": 2", ""},
      {{"status", "--json", "--all"}, 0, "\"listener\": \"never_started\"", ""},
      // Colour on every command, off into a pipe unless asked for.
      {{"status", "--all", "--color=always"}, 0, "\nlater  \x1b[2mnever started\x1b[0m  -    -  ", ""},
      {{"alarms", "later", "--color", "never"}, 0, "\twake\n", ""},
      {{"alarms", "later", "--color", "pink"}, 2, "", "--color: pink not in {auto,always,never}"},
      {{"status", "zz"}, 4, "", "vesk: nothing is known of a listener zz" + where + "\n"},
      {{"status", "zz", "--json"}, 4, "\"listeners\": []", ""},
      {{"alarms", "a b"}, 0, "\tspaced\n", ""},
  };
  for (const Case& c : cases) expect_case(c, run(c.arguments));
  // A case can only ask for text that is present, so the absence of escape codes in piped output
  // needs its own check.
  EXPECT_EQ(run({"status", "--all"}).out.find('\x1b'), std::string::npos);
}

// Inside an assistant session the commands about one listener name the
// session's own when no id is given; outside one they need it.
TEST_F(CommandCases, ListingsDefaultToTheSessionsListener) {
  // Written by hand in place of a real session: the record ties session s1 to the id api, and the
  // environment variable below tells the command that it runs inside s1.
  write_text(home() / "sessions.json", R"({"api": {"session_id": "s1", "client_pid": 1, "project_dir": "/src/api"}})");
  const std::vector<std::pair<std::string, std::string>> inside = {{"CLAUDE_CODE_SESSION_ID", "s1"}};
  // With the id left out, the two arguments are the due time and the message. The listings that
  // follow show that the alarm went to api.
  ASSERT_EQ(run({"alarm", "+5m", "for myself"}, inside).status, 0);
  EXPECT_NE(run({"alarms"}, inside).out.find("\tfor myself\n"), std::string::npos);
  // An empty spool is reported on standard error, and the name api in that line shows which id the
  // command fell back on.
  EXPECT_EQ(run({"spool"}, inside).err, "no messages waiting for api\n");
  for (const char* listing : {"alarms", "spool"}) {
    // The same home and the same session record, but no session variable in the extra environment:
    // the record alone must not supply an id.
    expect_case({{listing}, 2, "", "no listener id given, and no assistant session's listener to default to"},
                run({listing}));
  }
}

// The record keeps its stored time text, whose label says PT on a machine
// in UTC; what vesk shows of it carries the real offset instead.
TEST_F(CommandCases, OurViewsOnAMachineInUtcSayNoPacificTime) {
  // The record is written directly, so that its start time carries the PT label whatever the zone
  // of the machine that runs the test.
  write_text(perch("old") / "info.json",
             R"({"vesk_id":"old","started":"2026-12-15 11:15:19 PT","mode":"msg","pid":"BUSY",)"
             R"("session_id":"s","state":"listener"})");
  // Gives the alarms view below a row with a time in it. Without an alarm it would have no due
  // time to show.
  ASSERT_EQ(run({"alarm", "old", "2030-01-01T10:00:00Z", "x"}).status, 0);
  // The first list names its type so that the compiler can deduce the element type. The other two
  // are bare braces and take it from there.
  for (const std::vector<std::string>& view : {std::vector<std::string>{"status", "old"}, {"status", "--all"},
                                               {"alarms", "old"}}) {
    const Finished shown = run(view);
    EXPECT_EQ(shown.out.find(" PT"), std::string::npos) << shown.out;
  }
  // The digits of the stored time stay as they are and only the label gives way to the offset.
  EXPECT_NE(run({"status", "old"}).out.find("started     2026-12-15 11:15:19 +00:00\n"), std::string::npos);
}

TEST_F(CommandCases, DueTimesThatAreWrongSayHowToWriteThem) {
  // The number 253402300800 is the first second of the year 10000, one past the last that is
  // accepted. The past time 1000 is 16 minutes and 40 seconds after the start of 1970, and -5 is
  // five seconds before it. Without the separator -5 is read as an option and refused; after it,
  // it is a due time long past.
  const Case cases[] = {
      {{"alarm", "zz", "5m", "x"}, 2, "", "vesk alarm: '5m' is not a due time; did you mean +5m"},
      {{"alarm", "zz", "2030-01-01T10:00:00", "x"}, 2, "", "'2030-01-01T10:00:00' has no zone: add Z for UTC"},
      {{"alarm", "zz", "2030-13-01", "x"}, 2, "", "'2030-13-01' is not a valid date and time"},
      {{"alarm", "zz", "10000-01-01T00:00:00Z", "x"}, 2, "", "is neither epoch seconds"},
      {{"alarm", "zz", "253402300800", "x"}, 2, "", "is out of range: a due time lies in the years 0000 to 9999"},
      {{"alarm", "zz", "+1d", "tomorrow"}, 0, "alarm for zz due at ", ""},
      {{"alarm", "zz", "+1h30m", "compound"}, 0, "alarm for zz due at ", ""},
      {{"alarm", "zz", "+500ms", "soon"}, 0, "alarm for zz due at ", ""},
      // A time long past is taken, due now, and said to be so.
      {{"alarm", "zz", "1000", "long ago"}, 0, "alarm for zz due at 1970-01-01T00:16:40+00:00 (past: due now) stored in ",
       "vesk alarm: note: 1000 is 1970-01-01T00:16:40+00:00 ("},
      {{"alarm", "zz", "-5", "typo of +5"}, 2, "", "vesk alarm: unknown option \"-5\""},
      {{"alarm", "zz", "--", "-5", "typo of +5"}, 0, "(past: due now)", "vesk alarm: note: -5 is 1969-12-31T23:59:55"},
      // Argument faults in plain words.
      {{"alarm", "web", "+5m"}, 2, "", "vesk alarm: the message is missing: vesk alarm web +5m <message>"},
      {{"alarm", "web", "+5m", "a", "b", "c"}, 2, "", "it takes at most three arguments, [<id>] <when> <message>, and was "
                                                   "given 5"},
      {{"alarm", "--help"}, 0, "Usage: vesk alarm [OPTIONS] [<id>] <when> <message>", ""},
      {{"alarm", "--help"}, 0, "+90s / +5m / +2h / +1d", ""},
      {{"send", "zz", "x", "--wait", "2d5"}, 2, "", "--wait: '2d5' is not a duration"},
  };
  for (const Case& c : cases) expect_case(c, run(c.arguments));
  const Finished listing = run({"status", "zz"});
  EXPECT_NE(listing.out.find("  in 1d "), std::string::npos) << listing.out;  // rounded, not cut to 0d
}

// Colour stays on by default, so that what reads today's lines sees no
// change; NO_COLOR and --color turn it off, and --color=auto colours only a
// terminal (the test's standard error is a file).
TEST_F(CommandCases, ConsoleColourFollowsNoColorAndTheColorOption) {
  int runs = 0;
  // Runs a listener that ends by itself, because a maximum wait of 0 lets run() see its exit, and
  // tells whether its standard error held an escape sequence. The READY line must be found first:
  // without it, a run that printed nothing would pass for one without colour.
  const auto coloured = [&](std::vector<std::string> extra, std::vector<std::pair<std::string, std::string>> env) {
    // A fresh id each time: its first start says READY.
    const std::string id = "c" + std::to_string(++runs);
    std::vector<std::string> arguments = {"poll", id, "listen", "--max-wait-secs", "0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const Finished finished = run(arguments, std::move(env));
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_NE(finished.err.find("READY:" + id), std::string::npos) << finished.err;
    return finished.err.find("\x1b[") != std::string::npos;
  };
  EXPECT_TRUE(coloured({}, {}));
  EXPECT_FALSE(coloured({}, {{"NO_COLOR", "1"}}));
  // An empty NO_COLOR counts as not set, so the colour stays on.
  EXPECT_TRUE(coloured({}, {{"NO_COLOR", ""}}));
  EXPECT_FALSE(coloured({"--color=never"}, {}));
  EXPECT_FALSE(coloured({"--color", "auto"}, {}));
  // An explicit --color=always wins over NO_COLOR.
  EXPECT_TRUE(coloured({"--color=always"}, {{"NO_COLOR", "1"}}));
  expect_case({{}, 2, "", "--color: bogus not in {auto,always,never}"}, run({"poll", "c", "listen", "--color=bogus"}));
}

// Alarms earliest first under a header, the past ones marked; both listings
// also as JSON with epoch seconds.
TEST_F(CommandCases, ListingsAreSortedMarkedAndAlsoJson) {
  // The alarms are added out of order, latest first and the overdue one at the end, so the listing
  // can only come out right if it is sorted by due time and not by the order of adding.
  ASSERT_EQ(run({"alarm", "zz", "+2h", "second"}).status, 0);
  ASSERT_EQ(run({"alarm", "zz", "+1h", "first"}).status, 0);
  ASSERT_EQ(run({"alarm", "zz", "1000", "overdue"}).status, 0);
  ASSERT_EQ(run({"send", "--queue", "zz", "hello", "--from", "bob"}).status, 0);
  const Finished alarms = run({"alarms", "zz"});
  // The header and the first row are compared from the very start of the output, which also fixes
  // the order of the columns and the place of the overdue mark.
  EXPECT_TRUE(alarms.out.starts_with("EPOCH\tDUE\tMESSAGE\n1000\t1970-01-01T00:16:40+00:00 (overdue)\toverdue\n"))
      << alarms.out;
  EXPECT_LT(alarms.out.find("\tfirst\n"), alarms.out.find("\tsecond\n")) << alarms.out;

  const auto listed = nlohmann::json::parse(run({"alarms", "zz", "--json"}).out);
  EXPECT_EQ(listed["id"], "zz");
  ASSERT_EQ(listed["alarms"].size(), 3u);
  // The whole object is compared, so an extra or a missing key fails as well. The order of the
  // keys does not matter.
  EXPECT_EQ(listed["alarms"][0], (nlohmann::json{{"epoch", 1000}, {"message", "overdue"}, {"overdue", true}}));
  EXPECT_EQ(listed["alarms"][1]["message"], "first");
  EXPECT_EQ(listed["alarms"][1]["overdue"], false);
  EXPECT_GT(listed["alarms"][1]["epoch"], listed["now"]);

  const auto spool = nlohmann::json::parse(run({"spool", "zz", "--json"}).out);
  ASSERT_EQ(spool["messages"].size(), 1u);
  EXPECT_EQ(spool["messages"][0]["from_id"], "bob");
  EXPECT_EQ(spool["messages"][0]["body"], "hello");
  // The message may have been stored in the same second in which the listing was made, so equal
  // times must pass.
  EXPECT_LE(spool["messages"][0]["created_at"], spool["now"]);
  // Unlike a send or status, spool does not refuse an id that nothing is known of: the JSON is
  // there with an empty list of messages.
  const auto empty = nlohmann::json::parse(run({"spool", "nobody", "--json"}).out);
  EXPECT_TRUE(empty["messages"].empty());
}

// "-" takes the message from standard input, whole: longer than a command
// line may be, with its line breaks; one larger than a listener takes is
// refused and nothing is queued.
TEST_F(CommandCases, DashReadsTheMessageFromStandardInput) {
  // 2 << 20 is 2097152 characters, and the line break with the last line adds 10 more. The text
  // does not end in a line break, so one that was added or cut on the way would show in the
  // comparison.
  const std::string long_body = std::string(2 << 20, 'x') + "\nlast line";
  const Finished sent = run_with_input({"send", "--queue", "zz", "-", "--from", "bob"}, long_body);
  EXPECT_EQ(sent.status, 0) << sent.err;
  const auto spool = nlohmann::json::parse(run({"spool", "zz", "--json"}).out);
  ASSERT_EQ(spool["messages"].size(), 1u);
  EXPECT_EQ(spool["messages"][0]["body"], long_body);

  EXPECT_EQ(run_with_input({"alarm", "zz", "+1h", "-"}, "from a pipe").status, 0);
  EXPECT_NE(run({"alarms", "zz"}).out.find("\tfrom a pipe\n"), std::string::npos);

  // 16 << 20 is 16777216, the limit named in the fault, so this input is one byte too long. The
  // first message already makes zz known, which leaves the size as the reason for the refusal.
  const Finished too_large = run_with_input({"send", "zz", "-"}, std::string((16 << 20) + 1, 'y'));
  EXPECT_EQ(too_large.status, 2);
  EXPECT_NE(too_large.err.find("the message on standard input is larger than 16777216 bytes"), std::string::npos)
      << too_large.err;
  // The one message is still the long body from before.
  EXPECT_EQ(nlohmann::json::parse(run({"spool", "zz", "--json"}).out)["messages"].size(), 1u);
}

// A message the listener read is shown at once while its session is idle,
// and only queued while it is busy: the line says which.
TEST_F(CommandCases, SendSaysWhetherTheListenerShowedTheMessageOrQueuedIt) {
  const auto listener = listen("web");
  // The id in the line is new for each message, so it is stripped before the exact comparison.
  EXPECT_EQ(without_message_ids(run({"send", "web", "first", "--from", "api"}).out), "read by the listener of web\n");
  // This file marks the session as idle. Removing it by hand makes the listener treat the session
  // as busy, which the second send then reports.
  std::filesystem::remove(perch("web") / ".idle-ready");
  expect_case({{"send", "web", "second", "--from", "api"}, 0,
               "read by the listener of web while its session is busy: queued in its spool, to be shown once the "
               "session is idle\n",
               ""},
              run({"send", "web", "second", "--from", "api"}));
  EXPECT_TRUE(listener->wait_for_out("first", 5s));
}

// stop asks a running listener to end and waits for it; an id that is not
// running is left as it is, and one nothing is known of has a status of its
// own.
TEST_F(CommandCases, StopEndsARunningListenerAndWaitsForIt) {
  auto listener = listen("web");
  // The second expectation below gets its meaning from this order: stop must have returned before
  // the listener's exit is looked at.
  expect_case({{"stop", "web"}, 0, "web stopped\n", ""}, run({"stop", "web"}));
  EXPECT_EQ(listener->wait(5s), 0);  // already ended: the command waited
  // The request file must be gone once the listener has ended.
  EXPECT_FALSE(std::filesystem::exists(perch("web") / ".stop"));
  const Case cases[] = {
      {{"stop", "web"}, 0, "web is not running\n", ""},
      {{"stop", "nobody"}, 4, "", "vesk: no listener nobody to stop\n"},
      {{"stop", "web", "--wait", "soon"}, 2, "", "'soon' is not a duration"},
  };
  for (const Case& c : cases) expect_case(c, run(c.arguments));
  // Stopping an id that is not running must not leave a request file behind either, where the next
  // listener under that id could find it.
  EXPECT_FALSE(std::filesystem::exists(perch("web") / ".stop"));
}

// stop --all ends every listener that runs, and leaves the stopped ones.
TEST_F(CommandCases, StopAllEndsEveryRunningListener) {
  // Both listeners are registered before stop --all runs, since listen() waits for each row. They
  // are held in variables so that their exit can be checked afterwards.
  auto web = listen("web");
  auto api = listen("api");
  ASSERT_EQ(run({"send", "--queue", "gone", "hi"}).status, 0);  // never started: nothing to stop
  const Finished stopped = run({"stop", "--all", "--wait", "10s"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // The two lines are looked for one by one, so the test does not depend on the order in which the
  // listeners are stopped.
  EXPECT_NE(stopped.out.find("web stopped\n"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("api stopped\n"), std::string::npos) << stopped.out;
  EXPECT_EQ(stopped.out.find("gone"), std::string::npos) << stopped.out;
  EXPECT_EQ(web->wait(5s), 0);
  EXPECT_EQ(api->wait(5s), 0);
  // Once both have ended, a second stop --all finds nothing to do and still gives 0. Naming
  // neither an id nor --all, or both at once, is a fault of the command line.
  const Case cases[] = {
      {{"stop", "--all"}, 0, "no listener runs in " + display_path(home()) + "\n", ""},
      {{"stop"}, 2, "", "a listener id is required, or --all for every running one"},
      {{"stop", "web", "--all"}, 2, "", "id excludes --all"},
  };
  for (const Case& c : cases) expect_case(c, run(c.arguments));
}

// cancel names an alarm as alarms lists it: by epoch or due time, and by
// its message where several are due at that second.
TEST_F(CommandCases, CancelRemovesOneAlarmNamedAsTheListingShowsIt) {
  // Three alarms due in the same second, two of them alike in their text too. The separator is
  // needed for "-call", which would otherwise be read as an option.
  for (const char* message : {"tea", "-call", "tea"}) {
    ASSERT_EQ(run({"alarm", "zz", "4000000000", "--", message}).status, 0);
  }
  ASSERT_EQ(run({"alarm", "zz", "4000000060", "later"}).status, 0);
  const std::string when = "4000000000 (2096-10-02T07:06:40+00:00)";
  // The rows use up the alarms and depend on their order. The first finds three candidates and
  // cancels none. Then "-call" goes by its message, and "tea" by the due time written as a date,
  // which takes one of the two and reports the other. The alarm at 4000000060 is alone and needs
  // no message; naming it again finds nothing.
  const Case cases[] = {
      {{"cancel", "zz", "4000000000"}, 1, "",
       "vesk: no alarm cancelled: 3 alarms of zz are due at " + when +
           ":\n  \"tea\"\n  \"-call\"\n  \"tea\"\nName one by its message too, as in: vesk cancel zz 4000000000 "
           "\"tea\"\n"},
      {{"cancel", "zz", "4000000000", "-call"}, 2, "", "unknown option \"-call\"; a text that starts with a dash"},
      {{"cancel", "zz", "4000000000", "--", "-call"}, 0,
       "cancelled the alarm of zz due at " + when + ": \"-call\"\n", ""},
      {{"cancel", "zz", "2096-10-02T07:06:40Z", "tea"}, 0,
       "cancelled the alarm of zz due at " + when + ": \"tea\" (1 more just like it still pending)\n", ""},
      {{"cancel", "zz", "4000000060"}, 0, "cancelled the alarm of zz due at 4000000060 ", ""},
      {{"cancel", "zz", "4000000060"}, 1, "", "vesk: no pending alarm of zz is due at 4000000060 "
                                              "(2096-10-02T07:07:40+00:00); 'vesk alarms zz' lists them\n"},
      {{"cancel", "zz", "4000000000", "coffee"}, 1, "", "due at " + when + " with that message;"},
      {{"cancel", "zz", "+5m"}, 2, "",
       "'+5m' is relative to now; name the alarm by the epoch that 'vesk alarms zz' lists"},
      {{"cancel", "nobody", "4000000000"}, 1, "", "no pending alarm of nobody"},
  };
  for (const Case& c : cases) expect_case(c, run(c.arguments));
  // The exact listing shows that of the four alarms just one "tea" is left, so the failed cancels
  // in between removed nothing.
  EXPECT_EQ(run({"alarms", "zz"}).out, "EPOCH\tDUE\tMESSAGE\n4000000000\t2096-10-02T07:06:40+00:00\ttea\n");
}

// forget removes what a mistyped or crashed listener left, and refuses
// while the listener runs or while something still waits for it.
TEST_F(CommandCases, ForgetRemovesWhatAStoppedListenerLeft) {
  // Three kinds of remains are set up: nobdy has only a waiting message, later only an alarm, and
  // web is a listener that was killed and could not clean up after itself.
  ASSERT_EQ(run({"send", "--queue", "nobdy", "hi"}).status, 0);
  ASSERT_EQ(run({"alarm", "later", "+1h", "wake"}).status, 0);
  auto crashed = listen("web");
  ASSERT_TRUE(kill_process(static_cast<std::uint32_t>(crashed->pid())));
  // The wait makes sure that the process is gone before forget is tried, since a listener that
  // still ran would be refused.
  ASSERT_EQ(crashed->wait(5s), kKilledStatus);
  ASSERT_TRUE(lookup_agent_address("web", home() / "veskery"));  // a crash leaves its row
  const std::string where = " in " + display_path(home());
  // Each id with something waiting is refused first and then forgotten with --force, so the
  // refusal must have left its message or alarm to be discarded. Nothing waits for web, so it goes
  // without --force, registry row included. The last two rows meet ids that are no longer known
  // and get status 4.
  const Case cases[] = {
      {{"forget", "zz"}, 4, "", "vesk: nothing is known of a listener zz" + where + "\n"},
      {{"forget", "nobdy"}, 1, "", "vesk: nobdy not forgotten: 1 message waits in its spool.\nSee them with 'vesk "
                                   "spool nobdy' and 'vesk alarms nobdy', or forget them too: vesk forget --force "
                                   "nobdy\n"},
      {{"forget", "later"}, 1, "", "vesk: later not forgotten: 1 alarm is pending."},
      {{"forget", "nobdy", "--force"}, 0, "nobdy forgotten: removed its perch " + display_path(perch("nobdy")) +
                                             "; discarded 1 message\n", ""},
      {{"forget", "later", "--force"}, 0, "later forgotten: removed its pulse file; discarded 1 alarm\n", ""},
      {{"forget", "web"}, 0, "web forgotten: removed its perch " + display_path(perch("web")) +
                                 " and its registry row\n", ""},
      {{"status", "nobdy"}, 4, "", "nothing is known of a listener nobdy"},
      {{"forget", "web"}, 4, "", "nothing is known of a listener web"},
  };
  for (const Case& c : cases) expect_case(c, run(c.arguments));
  EXPECT_FALSE(std::filesystem::exists(perch("web")));
  EXPECT_FALSE(std::filesystem::exists(home() / "pulses" / "later.json"));
  EXPECT_FALSE(lookup_agent_address("web", home() / "veskery"));
  // The line has no note of a missing home, unlike the one a home that was never made gets: forget
  // removes the remains of the ids and leaves the directory.
  expect_case({{"status"}, 0, "no listeners" + where + "\n", ""}, run({"status"}));
}

// A running listener is never touched, nor a perch that holds the perches of
// others.
TEST_F(CommandCases, ForgetRefusesARunningListenerAndAPerchWithNestedOnes) {
  // A maximum wait of 0 ends this listener at once, but its perch stays, inside that of alpha.
  // That nesting is what the refusal for alpha is about.
  ASSERT_EQ(run({"poll", "alpha-w1", "listen", "--max-wait-secs", "0"}).status, 0);
  auto listener = listen("web");
  // The order matters: alpha is refused as long as alpha-w1 is there. Once alpha-w1 is forgotten,
  // alpha is unknown too, so the outer directory that held nothing else must have gone with it.
  const Case cases[] = {
      {{"forget", "web"}, 1, "", "vesk: web is running (pid " + std::to_string(listener->pid()) +
                                     "); stop it first: vesk stop web\n"},
      {{"forget", "alpha"}, 1, "", "vesk: the perch of alpha holds the perches of alpha-w1; forget those first\n"},
      {{"forget", "alpha-w1"}, 0, "alpha-w1 forgotten: removed its perch ", ""},
      {{"forget", "alpha"}, 4, "", "nothing is known of a listener alpha"},
  };
  for (const Case& c : cases) expect_case(c, run(c.arguments));
  // The refused forget must have left the running listener's files in place.
  EXPECT_TRUE(std::filesystem::exists(perch("web") / "ready"));
  EXPECT_FALSE(std::filesystem::exists(perch("alpha")));
  EXPECT_EQ(run({"stop", "web"}).status, 0);
}

// forget --all clears a whole home for a user who is done with it: refused
// while a listener runs, asked (here: refused, since no terminal can answer)
// without --force, and only what vesk made goes.
TEST_F(CommandCases, ForgetAllClearsTheHomeWhenNothingRuns) {
  // This must come before any command that writes, while the home does not exist yet. Having
  // nothing to clear counts as success.
  expect_case({{"forget", "--all"}, 0, "nothing to clear: there is no home at " + display_path(home()) + "\n", ""},
              run({"forget", "--all"}));
  ASSERT_EQ(run({"send", "--queue", "nobdy", "hi"}).status, 0);
  ASSERT_EQ(run({"alarm", "later", "+1h", "wake"}).status, 0);
  // Both files are written by the test, but only the settings file has a name that vesk counts as
  // its own. It is to be removed, while the notes must survive.
  write_text(home() / "settings.json", R"({"allow_own_tools": false})");
  write_text(home() / "notes.txt", "the user's own");
  auto listener = listen("web");
  const std::string where = display_path(home());
  // Even --force does not clear a home in which a listener runs. The other two rows are faults of
  // the command line and give 2 instead of 1.
  const Case refusals[] = {
      {{"forget", "--all", "--force"}, 1, "",
       "vesk: 1 listener is running in " + where + ": web; stop it first: vesk stop --all\n"},
      {{"forget"}, 2, "", "a listener id is required, or --all for every one"},
      {{"forget", "web", "--all"}, 2, "", "id excludes --all"},
  };
  for (const Case& c : refusals) expect_case(c, run(c.arguments));
  ASSERT_EQ(run({"stop", "web"}).status, 0);
  // The three ids are nobdy with its message, later with its alarm, and web, which was stopped but
  // left its perch.
  expect_case({{"forget", "--all"}, 1, "",
               "vesk: forget --all removes everything vesk keeps in " + where +
                   " (3 listener ids, 1 waiting message and 1 pending alarm); confirm at a terminal, or give --force\n"},
              run({"forget", "--all"}));
  // Without a confirmation nothing may be removed.
  ASSERT_TRUE(std::filesystem::exists(perch("nobdy")));

  // The same counts as in the question before, now as things discarded. The home itself has to
  // stay because of the notes, which the line names.
  expect_case({{"forget", "--all", "--force"}, 0,
               where + " cleared: discarded 3 listener ids, 1 waiting message and 1 pending alarm; left in it, not "
                       "made by vesk: notes.txt\n",
               ""},
              run({"forget", "--all", "--force"}));
  EXPECT_EQ(read_text(home() / "notes.txt"), "the user's own");
  for (const char* made : {"veskery", "pulses", "sessions.json", "settings.json", "history.db"}) {
    EXPECT_FALSE(std::filesystem::exists(home() / made)) << made;
  }
  // Without the user's file everything in the home belongs to vesk, so the next clearing removes
  // the directory as well and says so.
  std::filesystem::remove(home() / "notes.txt");
  ASSERT_EQ(run({"send", "--queue", "nobdy", "again"}).status, 0);
  expect_case({{"forget", "--all", "--force"}, 0,
               where + " cleared and removed: discarded 1 listener id, 1 waiting message and 0 pending alarms\n", ""},
              run({"forget", "--all", "--force"}));
  EXPECT_FALSE(std::filesystem::exists(home()));
}

TEST(ColourChoice, TheOptionWinsThenNoColorThenOn) {
  // Each row gives the option, NO_COLOR, whether the output is a terminal, and the expected
  // answer. The terminal matters only for "auto": with no option the colour is on even without
  // one. An empty NO_COLOR counts as unset, and "auto" at a terminal gives colour even when
  // NO_COLOR is set to 1.
  const struct {
    std::optional<std::string> choice;
    std::optional<std::string> no_color;
    bool terminal;
    bool wanted;
  } cases[] = {
      {std::nullopt, std::nullopt, false, true}, {std::nullopt, "1", true, false}, {std::nullopt, "", false, true},
      {"always", "1", false, true},              {"never", std::nullopt, true, false}, {"auto", std::nullopt, true, true},
      {"auto", std::nullopt, false, false},      {"auto", "1", true, true},
  };
  for (const auto& c : cases) {
    // A value that is absent is printed as "-" in a failure, which keeps it apart from an empty
    // NO_COLOR.
    EXPECT_EQ(colour_wanted(c.choice, c.no_color, c.terminal), c.wanted)
        << c.choice.value_or("-") << " " << c.no_color.value_or("-") << " " << c.terminal;
  }
}

TEST(ClosestCommand, SuggestsOnlyWhatIsAFewEditsAway) {
  // A wrong capital, two swapped letters, or one letter wrong or too many still lead to a command.
  // "foo" and "x" are near none, and "listen", a word that goes after poll and an id, gets no
  // suggestion either. No suggestion is an empty optional and not an empty text.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"Status", "status"}, {"stauts", "status"}, {"alarn", "alarm"}, {"alarmss", "alarms"},
      {"sned", "send"},     {"foo", std::nullopt}, {"x", std::nullopt}, {"listen", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(closest_command(name), expected) << name;
}

}  // namespace
}  // namespace tandrel::testing
