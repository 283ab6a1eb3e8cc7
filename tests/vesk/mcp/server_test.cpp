// The protocol layer of the MCP server: requests in, answers out, as tables
// of lines. Tools here are stand-ins; what vesk's own tools do is tested
// with them (tools_test.cpp) and through real clients.
#include "vesk/mcp/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace tandrel::mcp {
namespace {

JsonValue json(std::string_view text) { return JsonValue::parse(text); }

// The tools keep a reference to marked, so it must outlive the server that holds them. Their order
// matters too: the listing test expects echo at index 0 and fault at index 2.
std::vector<Tool> stand_in_tools(int& marked) {
  return {
      {"echo", "says the text back",
       json(R"({"type":"object","properties":{"text":{"type":"string"},"loud":{"type":"boolean"}},)"
            R"("required":["text"],"additionalProperties":false})"),
       [&marked](const JsonValue& arguments) {
         // This may rely on text being present and a string, because the server checks the
         // arguments against the schema first; loud is optional and needs a default.
         std::string text = arguments.at("text").get<std::string>();
         if (arguments.value("loud", false)) text += "!";
         // Counting happens in the returned function, not here, so marked tells a call that merely
         // ran from one whose follow-up was run.
         return ToolResult{text, false, [&marked] { ++marked; }};
       }},
      {"refuse", "always says no", json(R"({"type":"object","properties":{}})"),
       [](const JsonValue&) { return ToolResult{"not today", true, nullptr}; }},
      {"fault", "throws", json(R"({"type":"object"})"),
       [](const JsonValue&) -> ToolResult { throw std::runtime_error("the disk is full"); }},
  };
}

// Exactly one answer, read back as JSON.
JsonValue answer_to(Server& server, std::string_view line) {
  const auto answer = server.handle_line(line);
  // A function that returns a value cannot use ASSERT_TRUE, so a missing answer is recorded here
  // and JSON null is returned in its place.
  EXPECT_TRUE(answer.has_value()) << line;
  if (!answer) return nullptr;
  // The transport ends an answer with a line feed, so one inside it would split the message in
  // two.
  EXPECT_EQ(answer->line.find('\n'), std::string::npos) << answer->line;
  return json(answer->line);
}

JsonValue tool_answer(std::string_view text, bool is_error) {
  return {{"content", JsonValue::array({{{"type", "text"}, {"text", std::string(text)}}})}, {"isError", is_error}};
}

// marked is declared before server, so it is still alive when the tools that refer to it are
// destroyed.
struct Served : ::testing::Test {
  int marked = 0;
  Server server{{"vesk", "1.2.3", "the tools of tandrel"}, stand_in_tools(marked)};
};

TEST_F(Served, InitializeAgreesOnAVersionAndTellsWhatItServes) {
  const struct {
    const char* asked;
    const char* agreed;
  } cases[] = {
      {"2025-11-25", "2025-11-25"},
      {"2025-06-18", "2025-06-18"},
      {"2024-11-05", "2024-11-05"},
      {"2026-07-28", "2025-11-25"},  // newer than any served: the newest
      {"1999-01-01", "2025-11-25"},
  };
  // One server takes all five handshakes in turn, so a later initialize replaces the version
  // agreed earlier: 2024-11-05 from the third case gives way to 2025-11-25 in the fourth.
  for (const auto& c : cases) {
    const JsonValue answer = answer_to(
        server, fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":"{}",)"
                            R"("capabilities":{{}},"clientInfo":{{"name":"t","version":"0"}}}}}})",
                            c.asked));
    EXPECT_EQ(answer, json(fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"protocolVersion":"{}",)"
                                       R"("capabilities":{{"tools":{{"listChanged":false}}}},)"
                                       R"("serverInfo":{{"name":"vesk","version":"1.2.3"}},)"
                                       R"("instructions":"the tools of tandrel"}}}})",
                                       c.agreed)))
        << c.asked;
    EXPECT_EQ(server.protocol_version(), c.agreed);
  }
}

TEST_F(Served, AnswersEachRequestUnderItsOwnId) {
  const struct {
    const char* request;
    const char* answer;  // nullptr: nothing is answered
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a-7","method":"ping","params":{}})", R"({"jsonrpc":"2.0","id":"a-7","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", nullptr},
      // Notifications are never answered, not even when they make no sense.
      {R"({"jsonrpc":"2.0","method":"no/such/thing"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"ping","params":[1]})", nullptr},
      // A response sent to the server, which asked nothing.
      {R"({"jsonrpc":"2.0","id":4,"result":{}})", nullptr},
      {"", nullptr},
      {"   \r", nullptr},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping"})" "\r", R"({"jsonrpc":"2.0","id":8,"result":{}})"},
  };
  for (const auto& c : cases) {
    // A blank line, even one of spaces and a carriage return, is passed over. A carriage return
    // after a message is ignored, so lines ending in CR LF work.
    const auto answer = server.handle_line(c.request);
    if (c.answer == nullptr) {
      // The message is built only when the check fails, and then answer holds a value, so line can
      // be read here.
      EXPECT_FALSE(answer.has_value()) << c.request << " got " << answer->line;
    } else {
      ASSERT_TRUE(answer.has_value()) << c.request;
      EXPECT_EQ(json(answer->line), json(c.answer)) << c.request;
    }
  }
}

// The id comes back when it can be read and is of a usable kind; unparsable text, or an object or
// 1.5 as id, gives null. An id also turns notifications/initialized into a request, for a method
// that is not found. An empty batch gets a single error object, and an unknown tool name counts as
// bad params, not as an unknown method.
TEST_F(Served, AnswersFaultsWithTheirJsonRpcErrors) {
  const struct {
    const char* request;
    JsonValue id;
    int code;
  } cases[] = {
      {"not json", nullptr, kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", nullptr, kParseError},
      {"\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", nullptr, kParseError},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xFFng\"}", nullptr, kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})", nullptr, kParseError},
      {R"("ping")", nullptr, kInvalidRequest},
      {"[]", nullptr, kInvalidRequest},
      {R"({"id":2,"method":"ping"})", 2, kInvalidRequest},
      {R"({"jsonrpc":"1.0","id":2,"method":"ping"})", 2, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":3,"method":5})", 3, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":3})", 3, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", nullptr, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", nullptr, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", 4, kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})", 4, kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":"x"})", 5, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{}})", 6, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":20250618}})", 6, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}})", 7, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})", 7, kInvalidParams},
  };
  for (const auto& c : cases) {
    const JsonValue answer = answer_to(server, c.request);
    // Ends the test before the lookups below, which need an error member to read.
    ASSERT_TRUE(answer.contains("error")) << c.request << " got " << answer.dump();
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    EXPECT_EQ(answer["id"], c.id) << c.request;
    EXPECT_EQ(answer["error"]["code"], c.code) << c.request;
    EXPECT_TRUE(answer["error"]["message"].is_string());
    EXPECT_FALSE(answer.contains("result"));
  }
}

TEST_F(Served, ListsEveryToolWithItsSchema) {
  const JsonValue answer = answer_to(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const JsonValue& tools = answer["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["description"], "says the text back");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], json(R"(["text"])"));
  EXPECT_EQ(tools[2]["name"], "fault");
}

// A refused argument or a thrown exception comes back with isError true and the tool's name in
// front, as in "fault: the disk is full"; the text of refuse has no prefix because the tool
// returned it itself. Null arguments count as left out for refuse, and _meta sits beside
// arguments, so echo's ban on additional properties does not touch it.
TEST_F(Served, CallsAToolAndGivesItsResultAsText) {
  const struct {
    const char* params;
    JsonValue result;
  } cases[] = {
      {R"({"name":"echo","arguments":{"text":"hi"}})", tool_answer("hi", false)},
      {R"({"name":"echo","arguments":{"text":"hi","loud":true},"_meta":{"progressToken":3}})",
       tool_answer("hi!", false)},
      {R"({"name":"refuse"})", tool_answer("not today", true)},
      {R"({"name":"refuse","arguments":null})", tool_answer("not today", true)},
      // Arguments that do not fit the schema, and a tool that fails, are the
      // model's to read: results, not protocol errors.
      {R"({"name":"echo","arguments":{}})", tool_answer("echo: \"text\" is required", true)},
      {R"({"name":"echo","arguments":{"text":3}})", tool_answer("echo: \"text\" must be a string", true)},
      {R"({"name":"echo","arguments":{"text":"a","loud":"yes"}})", tool_answer("echo: \"loud\" must be a boolean", true)},
      {R"({"name":"echo","arguments":{"text":"a","to":"b"}})",
       tool_answer("echo: \"to\" is not an argument of this tool", true)},
      {R"({"name":"echo","arguments":["hi"]})", tool_answer("echo: the arguments must be an object", true)},
      {R"({"name":"fault","arguments":{}})", tool_answer("fault: the disk is full", true)},
  };
  for (const auto& c : cases) {
    const JsonValue answer =
        answer_to(server, fmt::format(R"({{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{}}})", c.params));
    EXPECT_EQ(answer, JsonValue({{"jsonrpc", "2.0"}, {"id", 9}, {"result", c.result}})) << c.params;
  }
}

TEST_F(Served, RunsWhatFollowsAResultOnlyOnceItsAnswerIsWritten) {
  auto answer = server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo",)"
                                   R"("arguments":{"text":"x"}}})");
  ASSERT_TRUE(answer && answer->after_written);
  // echo has already run, since its text is part of the answer, but the count waits for the call
  // below.
  EXPECT_EQ(marked, 0);
  answer->after_written();
  EXPECT_EQ(marked, 1);
  // A call whose arguments were refused ran nothing, so nothing follows.
  answer = server.handle_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->after_written);
}

TEST_F(Served, AnswersABatchInOneLineLeavingOutItsNotifications) {
  // Four entries give three answers in request order: the notification drops out, and the bare 7
  // gets an error under a null id without spoiling the others.
  const auto answer = server.handle_line(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"b"}}},7])");
  ASSERT_TRUE(answer);
  EXPECT_EQ(json(answer->line), JsonValue::array({
                                    json(R"({"jsonrpc":"2.0","id":1,"result":{}})"),
                                    JsonValue({{"jsonrpc", "2.0"}, {"id", 2}, {"result", tool_answer("b", false)}}),
                                    json(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                                         R"("message":"Invalid Request: a message is a JSON object"}})"),
                                }));
  // The batch has one after_written for its whole line; calling it runs what the echo call left to
  // do.
  ASSERT_TRUE(answer->after_written);
  answer->after_written();
  EXPECT_EQ(marked, 1);
  // A batch of notifications alone gives no answer at all, not an empty array.
  EXPECT_FALSE(server.handle_line(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])").has_value());
}

TEST_F(Served, WritesTextsThatAreNotUtf8AndLineBreaksSafely) {
  Server odd({"vesk", "1", ""}, {{"odd", "", json(R"({"type":"object"})"), [](const JsonValue&) {
                                    return ToolResult{"a\nb\xFF", false, nullptr};
                                  }}});
  const auto answer = odd.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"odd"}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->line.find('\n'), std::string::npos);
  // The line feed travels as an escape and comes back unchanged; the byte FF cannot stand in UTF-8
  // and returns as U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(json(answer->line)["result"]["content"][0]["text"], "a\nb\xEF\xBF\xBD");
  // No instructions: none are sent.
  const JsonValue init = answer_to(
      odd, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_FALSE(init["result"].contains("instructions"));
}

}  // namespace
}  // namespace tandrel::mcp
