// vesk's MCP tools, called as the server calls them, in a home of their own.
// The protocol around them is server_test.cpp's; real clients drive the
// whole server (tests/mcp/, tests/assistant/).
#include "vesk/tools/tool_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/base/utf8.h"
#include "common/store/spool.h"
#include "common/store/stored_listing.h"
#include "common/wire/frame_decoder.h"
#include "platform/path_text.h"
#include "support/message_ids.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vesk/sending/recipient_check.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Each test gets a new home and calls the tools in process, without the protocol. The order of the
// members matters: known is initialised from home.layout(), so home has to be declared before it.
struct Tools : ::testing::Test {
  testing::TestHome home;
  // Outside any assistant session, whatever runs these tests.
  testing::ScopedEnv no_session{"CLAUDE_CODE_SESSION_ID", std::nullopt};
  testing::ScopedEnv no_own_session{"VESK_SESSION_ID", std::nullopt};
  ScopedOutputCapture console;  // what the tools say on standard error
  // The caller is the identity a server runs under. Caller{} stands for a server without an id,
  // which can send but can neither read nor set an alarm.
  Caller me{"me"};
  // Ids that a listener or a reading server ran under before: known to
  // senders, though nobody listens now.
  bool known = make_recipient_known(home.layout(), "web") && make_recipient_known(home.layout(), "me");

  // Builds the table for this caller on each call, as the tools offered depend on it, and runs the
  // one with the given name. A default JsonValue is null, so it is replaced by an empty object
  // before the tool sees it.
  static mcp::ToolResult call(const Caller& caller, std::string_view name, const JsonValue& arguments = {}) {
    const std::vector<mcp::Tool> tools = vesk_tools(caller);
    const auto tool = std::ranges::find(tools, name, &mcp::Tool::name);
    if (tool == tools.end()) return {"no such tool", true, nullptr};
    return tool->run(arguments.is_null() ? JsonValue::object() : arguments);
  }

  // Looks into the spool without consuming it, so a test can check what waits between two calls. A
  // listing that returns no value counts as no rows.
  std::vector<SpoolRow> waiting_for(const std::string& id) const {
    return list_undelivered_unchanged(home.layout().perch(id).dir, now_secs()).value_or(std::vector<SpoolRow>{});
  }
};

TEST_F(Tools, SendQueuesForAnIdNobodyListensForFromTheCallersId) {
  // The count in the answer includes the message just queued: 1 after the first, 2 after the
  // second.
  for (int n = 1; n <= 2; ++n) {
    const mcp::ToolResult sent = call(me, "send", {{"to", "web"}, {"text", "note " + std::to_string(n)}});
    EXPECT_FALSE(sent.is_error);
    EXPECT_EQ(testing::without_message_ids(sent.text), fmt::format("queued in the spool of web ({} waiting)", n));
  }
  // Rows come oldest first, so rows[1] is the second note, and back() further down is the message
  // sent last.
  const std::vector<SpoolRow> rows = waiting_for("web");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_id, "me");
  EXPECT_EQ(rows[1].body, "note 2");
  // Outside a session and without --id a message goes without a sender, as
  // from vesk send without --from.
  EXPECT_FALSE(call(Caller{}, "send", {{"to", "web"}, {"text", "anonymous"}}).is_error);
  EXPECT_EQ(waiting_for("web").back().from_id, "");
}

TEST_F(Tools, SendRefusesWhatVeskSendRefusesAndQueuesNothing) {
  const struct {
    std::string to;
    std::string text;
    // Only the start of the answer is compared, as some refusals go on with details.
    std::string says;
  } cases[] = {
      {"..", "x", "send: not a listener id: \"..\""},
      {"a/b", "x", "send: not a listener id: \"a/b\""},
      {"web", std::string(kMaxFrameBytes + 1, 'x'), "not sent to web: "},
      {"wbe", "x", "not sent to wbe: nothing is known of wbe here"},
  };
  for (const auto& c : cases) {
    const mcp::ToolResult sent = call(me, "send", {{"to", c.to}, {"text", c.text}});
    EXPECT_TRUE(sent.is_error) << c.to;
    EXPECT_TRUE(sent.text.starts_with(c.says)) << sent.text;
  }
  // The oversized text was addressed to web, a known id, so this shows that a refusal leaves
  // nothing behind in the spool.
  EXPECT_TRUE(waiting_for("web").empty());
  // An id nothing is known of is refused as a likely typo, unless asked to
  // queue for a session that starts later, as vesk send --queue does.
  const mcp::ToolResult typo = call(me, "send", {{"to", "wbe"}, {"text", "x"}});
  // The hint is possible because the fixture made web known, and wbe is that id with two letters
  // swapped.
  EXPECT_NE(typo.text.find("did you mean web?"), std::string::npos) << typo.text;
  EXPECT_TRUE(typo.text.ends_with("send again with queue: true.")) << typo.text;
  // later is as unknown as wbe was; only queue: true makes the difference.
  const mcp::ToolResult queued = call(me, "send", {{"to", "later"}, {"text", "x"}, {"queue", true}});
  EXPECT_FALSE(queued.is_error) << queued.text;
  EXPECT_EQ(testing::without_message_ids(queued.text), "queued in the spool of later (1 waiting)");
}

// An alarm goes to the caller's own id, which is why the tool takes no recipient and refuses a
// caller without one.
TEST_F(Tools, AlarmIsStoredForTheCallersId) {
  const mcp::ToolResult set = call(me, "alarm", {{"when", "+5m"}, {"message", "check the build"}});
  EXPECT_FALSE(set.is_error) << set.text;
  EXPECT_TRUE(set.text.starts_with("alarm for me due at ")) << set.text;
  EXPECT_TRUE(set.text.ends_with(" stored in " + path_text(home.layout().pulse_file("me")))) << set.text;
  // Reads the file named in the answer, so that the answer is not taken at its word.
  EXPECT_NE(testing::read_text(home.layout().pulse_file("me")).find("check the build"), std::string::npos);

  // The first two fail on the time. The last repeats the valid +5m from above, so only the missing
  // id can be the cause.
  const struct {
    Caller caller;
    std::string when;
    std::string says;
  } refused[] = {
      {me, "5m", "alarm: '5m' is not a due time; did you mean +5m"},
      {me, "soon", "alarm: "},
      {Caller{}, "+5m", "alarm: this server has no listener id"},
  };
  for (const auto& r : refused) {
    const mcp::ToolResult result = call(r.caller, "alarm", {{"when", r.when}, {"message", "x"}});
    EXPECT_TRUE(result.is_error) << r.when;
    EXPECT_TRUE(result.text.starts_with(r.says)) << result.text;
  }
}

TEST_F(Tools, StatusShowsTheListenersAndNamesTheCaller) {
  // Leaves one message in web's spool, which the count in the detailed status below depends on.
  ASSERT_FALSE(call(me, "send", {{"to", "web"}, {"text", "hi"}}).is_error);
  const mcp::ToolResult all = call(me, "status");
  EXPECT_FALSE(all.is_error);
  // web is known and has mail, yet no listener ever ran for it, and the list has to say so instead
  // of leaving it out.
  EXPECT_NE(all.text.find("web  never started"), std::string::npos) << all.text;
  EXPECT_TRUE(all.text.ends_with("this session is me\n")) << all.text;

  const mcp::ToolResult one = call(me, "status", {{"id", "web"}});
  EXPECT_FALSE(one.is_error);
  EXPECT_NE(one.text.find("waiting     1"), std::string::npos) << one.text;

  const mcp::ToolResult unknown = call(me, "status", {{"id", "nobody"}});
  EXPECT_TRUE(unknown.is_error);
  EXPECT_TRUE(unknown.text.starts_with("status: nothing is known of a listener nobody in ")) << unknown.text;
}

// Reading empties the spool of the caller's id, so without an id there is nothing to read from.
// The lists are compared whole, which fixes the order of the tools too.
TEST_F(Tools, ReadIsOfferedOnlyToAServerWithAnIdOfItsOwn) {
  const auto names = [](const Caller& caller) {
    std::vector<std::string> names;
    for (const mcp::Tool& tool : vesk_tools(caller)) names.push_back(tool.name);
    return names;
  };
  EXPECT_EQ(names(Caller{}), (std::vector<std::string>{"send", "reply", "status", "alarm", "log"}));
  EXPECT_EQ(names(me), (std::vector<std::string>{"send", "reply", "status", "alarm", "log", "read"}));
  EXPECT_NE(server_instructions(me).find("read"), std::string::npos);
}

// Reading has two steps: run returns the text, and after_written, called once the answer is out,
// marks the messages as delivered. A server that dies between the two loses nothing; the messages
// are shown again.
TEST_F(Tools, ReadHandsOverWhatWaitsAndMarksItOnlyOnceItsAnswerIsOut) {
  EXPECT_EQ(call(me, "read").text, "no messages waiting for me");
  // The body holds markup characters and a line break, to show that they are escaped and that an
  // event stays on one line.
  ASSERT_FALSE(call(Caller{"web"}, "send", {{"to", "me"}, {"text", "a <b> & c\nd"}}).is_error);
  // Due at once, so the next read has to fire the alarm itself, with no listener running.
  ASSERT_FALSE(call(me, "alarm", {{"when", "+0s"}, {"message", "stand up"}}).is_error);

  mcp::ToolResult first = call(me, "read");
  EXPECT_FALSE(first.is_error);
  EXPECT_TRUE(testing::without_message_ids(first.text).starts_with("<EVENT type=\"msg\" from=\"web\">a &lt;b&gt; &amp; c<br>d</EVENT>\n"))
      << first.text;
  EXPECT_NE(first.text.find("<EVENT type=\"alarm\" target-time="), std::string::npos) << first.text;
  EXPECT_NE(first.text.find(">stand up</EVENT>\n"), std::string::npos) << first.text;
  // Its answer never went out: everything waits still, the fired alarm
  // included, and comes again, once.
  mcp::ToolResult again = call(me, "read");
  EXPECT_EQ(again.text, first.text);
  // Checked before the call, since calling an empty function object would throw. Only this second
  // callback is run; the first one is dropped, as when an answer is lost.
  ASSERT_TRUE(again.after_written);
  again.after_written();
  EXPECT_EQ(call(me, "read").text, "no messages waiting for me");
  EXPECT_TRUE(waiting_for("me").empty());
}

// A conversation held with the tools alone: what status says of a message
// at each step is only what was seen (read's answer out, a reply naming it).
TEST_F(Tools, AMessageReadAndAnsweredSaysHowFarItGot) {
  const Caller web{"web"};
  const mcp::ToolResult sent = call(web, "send", {{"to", "me"}, {"text", "is the schema in?"}});
  ASSERT_FALSE(sent.is_error) << sent.text;
  const std::vector<std::string> ids = testing::message_ids_in(sent.text);
  ASSERT_EQ(ids.size(), 1u) << sent.text;
  const std::string question = ids.front();
  // Cuts the value out of the state line of a message's status: from a line with the label and
  // then queued it returns queued. Without such a line it returns the whole text, so that the
  // failed comparison shows what came instead.
  const auto state_of = [&](const std::string& id) {
    const mcp::ToolResult status = call(me, "status", {{"id", id}});
    EXPECT_FALSE(status.is_error) << status.text;
    const std::size_t at = status.text.find("\nstate     ");
    if (at == std::string::npos) return status.text;
    const std::size_t start = at + std::string_view("\nstate     ").size();
    return status.text.substr(start, status.text.find('\n', start) - start);
  };
  EXPECT_EQ(state_of(question), "queued");

  mcp::ToolResult read = call(me, "read");
  EXPECT_NE(read.text.find("from=\"web\" id=\"" + question + "\">is the schema in?</EVENT>"), std::string::npos)
      << read.text;
  // Still queued although read has returned the text, because after_written has not run yet.
  EXPECT_EQ(state_of(question), "queued");
  ASSERT_TRUE(read.after_written);
  read.after_written();
  EXPECT_EQ(state_of(question), "shown to the session");

  // The reply names only the message id; the recipient, web, is taken from the stored sender of
  // the question.
  const mcp::ToolResult replied = call(me, "reply", {{"id", question}, {"text", "yes, in main"}});
  EXPECT_FALSE(replied.is_error) << replied.text;
  EXPECT_EQ(testing::without_message_ids(replied.text), "queued in the spool of web (1 waiting)");
  EXPECT_EQ(state_of(question), "answered");
  // The reply carries the id of the question, which is how the other side can match the two.
  EXPECT_NE(call(web, "read").text.find(" re=\"" + question + "\">yes, in main</EVENT>"), std::string::npos);

  // Given an id, log shows the conversation around it, the question before its reply. The RE
  // column holds a dash for the message that answers none.
  const mcp::ToolResult thread = call(me, "log", {{"id", question}});
  EXPECT_FALSE(thread.is_error) << thread.text;
  EXPECT_TRUE(thread.text.starts_with("ID\tSENT\tFROM\tTO\tRE\tSTATE\tTEXT\n" + question + "\t")) << thread.text;
  EXPECT_NE(thread.text.find("\tweb\tme\t-\tanswered\tis the schema in?\n"), std::string::npos) << thread.text;
  EXPECT_NE(thread.text.find("\tme\tweb\t" + question + "\tqueued\tyes, in main\n"), std::string::npos) << thread.text;
}

TEST_F(Tools, ReplyRefusesWhatVeskReplyRefuses) {
  // Sent without a sender, so the message exists and can be found, but a reply to it has nowhere
  // to go.
  const mcp::ToolResult sent = call(Caller{}, "send", {{"to", "me"}, {"text", "from nobody in particular"}});
  ASSERT_FALSE(sent.is_error) << sent.text;
  const std::string anonymous = testing::message_ids_in(sent.text).at(0);
  const struct {
    std::string id;
    // The first id is one character short and fails on its form. The second is well formed and
    // fails only in the lookup.
    std::string says;
  } cases[] = {
      {"k3v9x2", "reply: not sent: 'k3v9x2' is no message id"},
      {"k3v9x2m", "reply: not sent: no message k3v9x2m is known in "},
      {anonymous, "reply: not sent: message " + anonymous + " came without a sender"},
  };
  for (const auto& c : cases) {
    const mcp::ToolResult replied = call(me, "reply", {{"id", c.id}, {"text", "x"}});
    EXPECT_TRUE(replied.is_error) << c.id;
    EXPECT_TRUE(replied.text.starts_with(c.says)) << replied.text;
  }
}

TEST_F(Tools, LogListsAndSearchesTheHistoryNewestLast) {
  const std::vector<std::string> texts{"schema: users.email is unique", "thanks", "deploy at noon"};
  for (const std::string& text : texts) ASSERT_FALSE(call(me, "send", {{"to", "web"}, {"text", text}}).is_error);
  // The texts a listing ends its lines with, and whether it said a limit cut it.
  const auto listed = [](const std::string& text) {
    std::vector<std::string> found;
    // Starts behind the first line break, which skips the column headings.
    std::size_t start = text.find('\n') + 1;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      // The notice that a limit cut the listing is a line of its own and not a message.
      if (line.starts_with("only the last ")) continue;
      // The text is the last column, so it is what follows the last tab. This holds because none
      // of the texts above contains a tab.
      found.push_back(line.substr(line.rfind('\t') + 1));
    }
    return found;
  };
  // Three messages exist. A limit of 2 drops the oldest and reports the cut; a limit of 3 fits
  // exactly and must not report one.
  const struct {
    JsonValue arguments;
    std::vector<std::string> texts;
    bool cut;
  } cases[] = {
      {JsonValue::object(), texts, false},
      {{{"grep", "unique"}}, {texts[0]}, false},
      {{{"limit", 2}}, {texts[1], texts[2]}, true},
      {{{"limit", 3}, {"since", "1h"}}, texts, false},
  };
  for (const auto& c : cases) {
    const mcp::ToolResult log = call(me, "log", c.arguments);
    EXPECT_FALSE(log.is_error) << log.text;
    EXPECT_EQ(listed(log.text), c.texts) << c.arguments.dump();
    // Compared with the flag in both directions, so a notice that appears without a cut fails as
    // well.
    EXPECT_EQ(log.text.ends_with("earlier ones match too\n"), c.cut) << log.text;
  }
  // A time in the far future matches no message. That is an ordinary answer and not an error,
  // unlike the malformed arguments below.
  const mcp::ToolResult none = call(me, "log", {{"since", "2999-01-01T00:00:00Z"}});
  EXPECT_FALSE(none.is_error);
  EXPECT_EQ(none.text, "no messages kept in the history match");

  const struct {
    JsonValue arguments;
    std::string says;
  } refused[] = {
      {{{"id", "nope"}}, "log: 'nope' is no message id"},
      {{{"id", "k3v9x2m"}}, "log: no message k3v9x2m is kept in the history"},
      {{{"since", "soon"}}, "log: since: "},
      {{{"limit", 0}}, "log: limit must be 1 or more"},
      {{{"with", ".."}}, "log: not a listener id: \"..\""},
  };
  for (const auto& r : refused) {
    const mcp::ToolResult log = call(me, "log", r.arguments);
    EXPECT_TRUE(log.is_error) << r.arguments.dump();
    EXPECT_TRUE(log.text.starts_with(r.says)) << log.text;
  }
}

// While a listener runs for an id, its messages are the listener's to deliver, so read has to
// refuse instead of taking them as well.
TEST_F(Tools, ReadRefusesAnIdThatARunningListenerServes) {
  const std::filesystem::path home_dir = home.home();
  // A real process, as the check concerns a running listener. It gets the test's home through its
  // environment and so serves the same spool as the call below.
  testing::ChildProcess listener(testing::vesk_executable(), {"poll", "me", "listen"},
                                 {{"TANDREL_HOME", platform::path_to_utf8(home_dir)}}, home.root());
  // The idle marker comes after the listener's record and registration.
  const std::filesystem::path idle = home.layout().perch("me").idle_marker;
  // Waits at most 400 times 50 ms, about 20 seconds, and goes on as soon as the marker is there.
  // Calling read earlier could find no listener yet.
  for (int i = 0; i < 400 && !std::filesystem::exists(idle); ++i) std::this_thread::sleep_for(50ms);
  // Stops the test if the listener never got that far, and prints its standard error as the
  // reason.
  ASSERT_TRUE(std::filesystem::exists(idle)) << listener.err();
  const mcp::ToolResult read = call(me, "read");
  EXPECT_TRUE(read.is_error);
  EXPECT_TRUE(read.text.starts_with("read: the listener of me runs")) << read.text;
}

}  // namespace
}  // namespace tandrel
