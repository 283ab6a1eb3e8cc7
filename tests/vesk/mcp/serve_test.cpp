// The line transport: how input bytes become lines, and how answers leave.
#include "vesk/mcp/serve.h"

#include <gtest/gtest.h>

#include <deque>
#include <system_error>

#include "common/base/output.h"
#include "vesk/mcp/line_splitter.h"

namespace tandrel::mcp {
namespace {

// Tests LineSplitter alone with a table, then runs serve_lines on scripted input. A deque of
// chunks goes through the callback that reading() builds, the Server handles the lines, and the
// test checks the output, the returned ServeEnd and sometimes the chunks left over. The Transport
// fixture's one tool returns a function that raises marked, which shows whether a result was
// followed up once its answer was written. Output must be redirected before serve_lines is called.
std::vector<std::string> texts(const std::vector<InputLine>& lines) {
  std::vector<std::string> out;
  for (const InputLine& line : lines) out.push_back(line.too_long ? "<too long>" : line.text);
  return out;
}

TEST(LineSplitter, CutsLinesWhereverTheChunksEnd) {
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::optional<std::string> last;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}, std::nullopt},
      {{"a", "b\nc", "d\n"}, {"ab", "cd"}, std::nullopt},
      {{"\n\n"}, {"", ""}, std::nullopt},
      {{"a\nbc"}, {"a"}, "bc"},
      // At most 5 bytes a line: a longer one is given once, and its rest up
      // to the line feed is dropped, over any number of chunks.
      {{"12345\n"}, {"12345"}, std::nullopt},
      {{"123456\nok\n"}, {"<too long>", "ok"}, std::nullopt},
      {{"123", "456", "789", "0\nok\n"}, {"<too long>", "ok"}, std::nullopt},
      {{"1234567"}, {"<too long>"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new splitter for each case, because unfinished text and the dropping of an overlong line
    // carry over from one feed to the next.
    LineSplitter splitter(5);
    std::vector<std::string> lines;
    for (const std::string& chunk : c.chunks) {
      for (std::string& line : texts(splitter.feed(chunk))) lines.push_back(std::move(line));
    }
    EXPECT_EQ(lines, c.lines) << c.chunks.front();
    // finish gives the text left without a line feed: "bc" after "a\nbc", but nothing for
    // "1234567", which feed has already reported as too long.
    const auto last = splitter.finish();
    EXPECT_EQ(last ? std::optional<std::string>(last->text) : std::nullopt, c.last) << c.chunks.front();
  }
}

// Chunks handed out one per read, then the given end.
ReadChunk reading(std::deque<std::string>& chunks, platform::InputChunk::Kind end) {
  // The deque is held by reference, so it must outlive the reader, and a test can count what was
  // left unread. One call hands over one whole chunk, which must fit the buffer.
  return [&chunks, end](std::span<char> buffer) {
    if (chunks.empty()) return platform::InputChunk{end, 0};
    std::string chunk = std::move(chunks.front());
    chunks.pop_front();
    EXPECT_LE(chunk.size(), buffer.size());
    std::copy(chunk.begin(), chunk.end(), buffer.begin());
    return platform::InputChunk{platform::InputChunk::Kind::data, chunk.size()};
  };
}

// GoogleTest builds a new fixture for each test, so marked starts at 0. Calling the tool does not
// raise it; running the function in its result does.
struct Transport : ::testing::Test {
  int marked = 0;
  Server server{{"vesk", "1", ""},
                {{"mark", "", JsonValue::parse(R"({"type":"object"})"), [this](const JsonValue&) {
                    return ToolResult{"marked", false, [this] { ++marked; }};
                  }}}};
};

TEST_F(Transport, AnswersLineByLineUntilTheInputEnds) {
  ScopedOutputCapture capture;
  // With a limit of 60 bytes, the ping lines (40) and the notification (54) fit, and only the 80
  // x's go over. The chunks cut through "ping" and through the notification.
  std::deque<std::string> chunks = {R"({"jsonrpc":"2.0","id":1,"method":"pi)", "ng\"}\n{\"jsonrpc\":\"2.0\",",
                                    R"("method":"notifications/initialized"})" "\n",
                                    std::string(80, 'x') + "\n",
                                    // The last line needs no line feed.
                                    R"({"jsonrpc":"2.0","id":2,"method":"ping"})"};
  EXPECT_EQ(serve_lines(server, reading(chunks, platform::InputChunk::Kind::end), 60), ServeEnd::input_closed);
  // Four lines give three answers, since the notification gets none. The overlong line is answered
  // under a null id and does not end the serving.
  EXPECT_EQ(capture.out(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
                           "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,"
                           "\"message\":\"Parse error: a line longer than 60 bytes\"}}\n"
                           "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
}

TEST_F(Transport, EndsWhenStoppedWithoutServingWhatWasNotRead) {
  ScopedOutputCapture capture;
  std::deque<std::string> chunks = {R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n",
                                    R"({"jsonrpc":"2.0","id":2,"method":"ping"})"};
  // Both chunks are read, but the second has no line feed when the stop comes, so request 2 goes
  // unanswered; with Kind::end it would count as the last line.
  EXPECT_EQ(serve_lines(server, reading(chunks, platform::InputChunk::Kind::stopped), 1024), ServeEnd::stopped);
  EXPECT_EQ(capture.out(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

// Standard output that fails every write, as when the client is gone.
class ClosedOutput : public OutputSink {
 public:
  void write(Stream stream, std::string_view) override {
    if (stream == Stream::out) throw std::system_error(EPIPE, std::generic_category(), "write to standard output");
  }
};

TEST_F(Transport, MarksNothingWhenItsAnswerCannotBeWritten) {
  ClosedOutput closed;
  ScopedOutputSink sink(closed);
  std::deque<std::string> chunks = {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mark"}})" "\n",
                                    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"mark"}})" "\n"};
  EXPECT_EQ(serve_lines(server, reading(chunks, platform::InputChunk::Kind::end), 1024), ServeEnd::output_failed);
  // The tool has run, yet the function it returned must not: the failed write comes first and ends
  // the serving.
  EXPECT_EQ(marked, 0);
  EXPECT_EQ(chunks.size(), 1u);  // nothing more was read
}

TEST_F(Transport, MarksWhatItHandedOverOnceItsAnswerIsOut) {
  ScopedOutputCapture capture;
  std::deque<std::string> chunks = {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"mark"}})" "\n"};
  EXPECT_EQ(serve_lines(server, reading(chunks, platform::InputChunk::Kind::end), 1024), ServeEnd::input_closed);
  EXPECT_EQ(marked, 1);
  EXPECT_NE(capture.out().find("\"marked\""), std::string::npos);
}

}  // namespace
}  // namespace tandrel::mcp
