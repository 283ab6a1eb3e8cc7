// Conversations between listeners, as people and models have them with the
// vesk command: an answer tied to its question, an ask that waits for it,
// one message to every listener, and the history that keeps them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "common/base/message_id.h"
#include "common/store/registry.h"
#include "support/child_process.h"
#include "support/message_ids.h"
#include "support/temp_dir.h"
#include "support/vesk_home.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

// Runs real vesk processes under a home of the test's own. Listeners started through listen are
// remembered by id and stopped when the fixture goes.
class Conversation : public ::testing::Test, public VeskHome {
 protected:
  // This body runs before the VeskHome base is destroyed, so the stop commands still find the
  // home. Their result is dropped: a stop that fails does not fail the test.
  ~Conversation() override {
    for (const std::string& id : listening_) (void)run_vesk({"stop", id});
  }

  // A listener of id, registered and idle: what it is sent is shown at once.
  std::unique_ptr<ChildProcess> listen(const std::string& id) {
    auto child = start_vesk({"poll", id, "listen", "--interval-ms", "100"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for both the registered address and the idle marker, looking every 20 ms for up to 10
    // s. A message sent before either is there could be queued instead of shown at once.
    while (std::chrono::steady_clock::now() < deadline &&
           !(lookup_agent_address(id, home() / "veskery") && std::filesystem::exists(perch(id) / ".idle-ready"))) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(std::filesystem::exists(perch(id) / ".idle-ready")) << child->err();
    // Reached even when the check above fails, since EXPECT goes on, so a listener that was slow
    // to start is stopped as well.
    listening_.push_back(id);
    return child;
  }

  Finished run(const std::vector<std::string>& arguments) const { return run_vesk(arguments, {}, 30s); }

  // The id of the record the listener showed holding text, once it shows it.
  static std::string id_shown(ChildProcess& listener, const std::string& text) {
    EXPECT_TRUE(listener.wait_for_out(">" + text + "</EVENT>", 10s)) << listener.out();
    const std::string out = listener.out();
    // The closing bracket before the text and the end tag after it make this match a whole body,
    // not a part of one. The search then goes back to the nearest opening tag, and the piece cut
    // out stops before the body, so ids from other records or from the text itself are not picked
    // up.
    const std::size_t end = out.find(">" + text + "</EVENT>");
    const std::size_t start = out.rfind("<EVENT ", end);
    const std::vector<std::string> ids = message_ids_in(out.substr(start, end - start));
    return ids.empty() ? std::string() : ids.front();
  }

  // The receipt's message id, which opens its line.
  static std::string receipt_id(const std::string& out) {
    // The first id is taken because an ask's output goes on to name its answer: there the
    // question's own id comes first.
    const std::vector<std::string> ids = message_ids_in(out);
    return ids.empty() ? std::string() : ids.front();
  }

  std::filesystem::path perch(const std::string& id) const { return home() / "veskery" / id; }

 private:
  std::vector<std::string> listening_;
};

// A question asked with vesk ask reaches its recipient under an id; the
// answer sent with vesk reply goes to the asker, names the question, and is
// what the ask prints. The history then says so.
TEST_F(Conversation, AnAskIsAnsweredByAReplyThatNamesIt) {
  auto api = listen("api");
  auto web = listen("web");
  // Started in the background, because the ask waits for an answer that this test sends further
  // down. Running it to its end here would use up the 20 s with nobody replying.
  auto ask = start_vesk({"ask", "web", "is the schema in?", "--from", "api", "--wait", "20s"});
  const std::string question = id_shown(*web, "is the schema in?");
  ASSERT_TRUE(is_message_id(question)) << web->out();

  const Finished replied = run({"reply", question, "yes, in main", "--from", "web"});
  ASSERT_EQ(replied.status, 0) << replied.err;
  const std::string answer = receipt_id(replied.out);
  // Both outcomes are accepted, since whether the listener takes the reply directly or finds it in
  // the spool is not what this test settles.
  EXPECT_TRUE(std::regex_match(replied.out, std::regex("message " + answer + " (read by the listener|queued in the "
                                                      "spool) of api.*\n")))
      << replied.out;
  EXPECT_TRUE(api->wait_for_out("<EVENT type=\"msg\" from=\"web\" id=\"" + answer + "\" re=\"" + question +
                                    "\">yes, in main</EVENT>\n",
                                10s))
      << api->out();

  ASSERT_EQ(ask->wait(20s), 0) << ask->err();
  // The ask prints its own receipt first and the answer last, so this line checks the end of the
  // output and the next one its beginning.
  EXPECT_TRUE(ask->out().ends_with("answered by web with message " + answer + ":\nyes, in main\n")) << ask->out();
  EXPECT_EQ(receipt_id(ask->out()), question);

  const Finished status = run({"status", question});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("state     answered\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("answered  by message " + answer), std::string::npos) << status.out;
  // Given the question's id, log lists the answer along with it.
  const Finished thread = run({"log", question});
  EXPECT_EQ(thread.status, 0) << thread.err;
  EXPECT_TRUE(thread.out.starts_with("ID\tSENT\tFROM\tTO\tRE\tSTATE\tTEXT\n")) << thread.out;
  EXPECT_NE(thread.out.find(question + "\t"), std::string::npos) << thread.out;
  // The RE column holds a dash for the question, which answers nothing, and the question's id for
  // the reply. The question counts as answered, while the reply has just been shown.
  EXPECT_NE(thread.out.find("\tapi\tweb\t-\tanswered\tis the schema in?\n"), std::string::npos) << thread.out;
  EXPECT_NE(thread.out.find("\tweb\tapi\t" + question + "\tshown\tyes, in main\n"), std::string::npos) << thread.out;
}

// How an ask ends without an answer: shown to the session and not answered
// in time, or still waiting in the spool.
TEST_F(Conversation, AnAskWithoutAnAnswerSaysHowFarItGot) {
  auto web = listen("web");
  const Finished shown = run({"ask", "web", "anyone?", "--from", "api", "--wait", "1s"});
  // The status tells how far the question got: 5 when the session saw it but nobody answered in
  // time, 3 when it never left the spool.
  EXPECT_EQ(shown.status, 5) << shown.err;
  EXPECT_TRUE(shown.out.ends_with("shown to the session of web, not answered within 1s\n")) << shown.out;
  const Finished status = run({"status", receipt_id(shown.out)});
  EXPECT_NE(status.out.find("state     shown to the session\n"), std::string::npos) << status.out;

  const Finished queued = run({"ask", "nobody", "later?", "--from", "api", "--queue", "--wait", "500ms"});
  EXPECT_EQ(queued.status, 3) << queued.err;
  EXPECT_NE(queued.out.find("still queued in the spool of nobody after 500ms: "), std::string::npos) << queued.out;
  // The same ending through send, as JSON. Reading the answer with at() throws if the key is
  // missing, so it must be present and null.
  const Finished json = run({"send", "nobody", "again?", "--from", "api", "--wait-reply", "200ms", "--json"});
  const auto document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document.at("reply"), "queued");
  EXPECT_TRUE(document.at("answer").is_null());
}

TEST_F(Conversation, AReplyGoesOnlyWhereAMessageCameFrom) {
  // Sent without --from, so there is nobody a reply could go to. Its id is read back from the
  // history, where it is the sole message so far.
  ASSERT_EQ(run({"send", "--queue", "web", "from nobody in particular"}).status, 0);
  const Finished listed = run({"log", "--json"});
  const std::string anonymous = nlohmann::json::parse(listed.out).at("messages").at(0).at("id");
  // The statuses keep three failures apart: 2 for a word that is no id (k3v9x2 is one character
  // shorter than k3v9x2m), 4 for a well-formed id that nothing is known of, and 1 for a known
  // message that cannot be answered.
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  } cases[] = {
      {{"reply", "k3v9x2", "x"}, 2, "'k3v9x2' is no message id"},
      {{"reply", "k3v9x2m", "x", "--from", "web"}, 4, "vesk: not sent: no message k3v9x2m is known in "},
      {{"reply", anonymous, "x", "--from", "web"}, 1, "vesk: not sent: message " + anonymous + " came without a sender"},
      {{"log", "k3v9x2m"}, 4, "no message k3v9x2m is kept in the history"},
      {{"log", "nope"}, 2, "'nope' is no message id"},
      {{"status", "k3v9x2m"}, 4, "nothing is known of a listener k3v9x2m"},
  };
  for (const auto& c : cases) {
    const Finished finished = run(c.arguments);
    EXPECT_EQ(finished.status, c.status) << c.arguments[0] << " " << c.arguments[1] << ": " << finished.err;
    EXPECT_NE(finished.err.find(c.err), std::string::npos) << finished.err;
    // A refusal leaves standard output empty, so a script reading it gets no half result.
    EXPECT_EQ(finished.out, "");
  }
}

// One message to every running listener but the sender's own: a receipt
// line each, each with an id of its own, and a status that says whether
// every one was read by its listener.
TEST_F(Conversation, SendAllReachesEveryOtherRunningListener) {
  auto a = listen("a");
  auto b = listen("b");
  auto c = listen("c");
  // Leaves a spool for an id without a listener, which must not make it a recipient of the
  // broadcast.
  ASSERT_EQ(run({"send", "--queue", "stopped-one", "not running"}).status, 0);
  const Finished sent = run({"send", "--all", "standup in 5", "--from", "a"});
  // A receipt of "queued" (a listener that could not be reached) gives 3.
  EXPECT_TRUE(sent.status == 0 || sent.status == 3) << sent.err;
  const std::vector<std::string> ids = message_ids_in(sent.out);
  // Two receipts, for b and c: the sender a and stopped-one are left out.
  ASSERT_EQ(ids.size(), 2u) << sent.out;
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(without_message_ids(sent.out).find(" of b"), std::string::npos) << sent.out;
  EXPECT_NE(without_message_ids(sent.out).find(" of c"), std::string::npos) << sent.out;
  // The receipts come in the order b, c, and the id on each line is the one that listener shows.
  EXPECT_EQ(id_shown(*b, "standup in 5"), ids[0]);
  EXPECT_EQ(id_shown(*c, "standup in 5"), ids[1]);
  // Looked at after b and c have shown theirs; any earlier, finding nothing would prove little.
  EXPECT_EQ(a->shown().find("standup in 5"), std::string::npos);

  const Finished json = run({"send", "--all", "again", "--from", "a", "--json"});
  const auto document = nlohmann::json::parse(json.out);
  // Either result may occur, but the two must agree: all_read is true exactly when the command
  // ends with 0.
  EXPECT_EQ(document.at("all_read"), json.status == 0);
  EXPECT_EQ(document.at("receipts").size(), 2u);

  // Wrong usage in both calls: --all does not go with --queue, nor with a named recipient.
  EXPECT_EQ(run({"send", "--all", "hello?", "--from", "a", "--queue"}).status, 2);
  EXPECT_EQ(run({"send", "--all", "b", "hello?", "--from", "a"}).status, 2);
}

// The sender is left out of its own broadcast, so with a alone running there is no recipient, and
// that is an error, not an empty success.
TEST_F(Conversation, NobodyElseRunningIsNoBroadcast) {
  auto a = listen("a");
  const Finished alone = run({"send", "--all", "hello?", "--from", "a"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.err.find("vesk: not sent: no listener but this one is running in "), std::string::npos) << alone.err;
}

TEST_F(Conversation, TheLogListsAndSearchesWhatWasSent) {
  // No listener runs in this test, so the three messages stay queued, which is the state checked
  // for each listed message below.
  ASSERT_EQ(run({"send", "--queue", "web", "schema: users.email is unique", "--from", "api"}).status, 0);
  ASSERT_EQ(run({"send", "--queue", "api", "thanks", "--from", "web"}).status, 0);
  ASSERT_EQ(run({"send", "--queue", "ops", "deploy at noon", "--from", "api"}).status, 0);
  // The search minds case, so "Unique" finds nothing. --with matches either side: web received the
  // first message and sent the second. Filters add up, --since takes an age or a point in time,
  // and --limit keeps the latest messages but lists them oldest first; "02" reads as 2.
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> texts;
  } cases[] = {
      {{"log"}, {"schema: users.email is unique", "thanks", "deploy at noon"}},
      {{"log", "--grep", "unique"}, {"schema: users.email is unique"}},
      {{"log", "--grep", "Unique"}, {}},
      {{"log", "--with", "web"}, {"schema: users.email is unique", "thanks"}},
      {{"log", "--since", "1h", "--grep", "at"}, {"deploy at noon"}},
      {{"log", "--since", "2999-01-01T00:00:00Z"}, {}},
      {{"log", "--limit", "02"}, {"thanks", "deploy at noon"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--json");
    const Finished finished = run(arguments);
    EXPECT_EQ(finished.status, 0) << finished.err;
    std::vector<std::string> texts;
    const auto document = nlohmann::json::parse(finished.out);
    for (const auto& message : document.at("messages")) {
      texts.push_back(message.at("body"));
      EXPECT_EQ(message.at("state"), "queued");
    }
    // Comparing the lists whole checks the order as well as the choice of messages.
    EXPECT_EQ(texts, c.texts) << c.arguments.back();
  }
  // Finding nothing is a success: the status is 0 and the notice goes to standard error, which
  // leaves the listing empty.
  const Finished nothing = run({"log", "--grep", "nowhere"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "");
  EXPECT_EQ(nothing.err, "no messages kept in the history match\n");
  EXPECT_EQ(run({"log", "--since", "soon"}).status, 2);
  EXPECT_EQ(run({"log", "--limit", "0"}).status, 2);
  // A limit that leaves earlier messages out says so, beside the listing.
  const Finished last = run({"log", "--limit", "1", "--grep", "a"});
  EXPECT_EQ(last.status, 0);
  EXPECT_TRUE(last.out.ends_with("\tdeploy at noon\n")) << last.out;
  EXPECT_EQ(last.err, "only the last 1 of the messages that match are listed; earlier ones match too\n");
}

}  // namespace
}  // namespace tandrel::testing
