/*
 * Runs the loop between an input source and the server. serve_lines reads a chunk, lets a
 * LineSplitter cut it, and serves the finished lines one by one through serve_line, so an answer
 * is written before the next line is handled. serve_standard_input supplies the reader and ties an
 * interrupt to its stop.
 */
#include "vesk/mcp/serve.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "common/base/output.h"
#include "platform/interrupt.h"
#include "vesk/mcp/line_splitter.h"

namespace tandrel::mcp {
namespace {

// Serves one line; false when its answer could not be written.
bool serve_line(Server& server, const InputLine& line, std::size_t max_line_bytes) {
  std::optional<Answer> answer;
  if (line.too_long) {
    // The text of the line was dropped, so its id is unknown and the answer carries null.
    answer = Answer{error_text(nullptr, kParseError, fmt::format("Parse error: a line longer than {} bytes",
                                                                   max_line_bytes)),
                    nullptr};
  } else {
    answer = server.handle_line(line.text);
  }
  if (!answer) return true;
  try {
    write_out(answer->line + "\n");
  } catch (const std::system_error&) {
    return false;
  }
  // Reached only after write_out returned without throwing, so an answer that failed to go out
  // does not trigger its action.
  if (answer->after_written) answer->after_written();
  return true;
}

}  // namespace

ServeEnd serve_lines(Server& server, const ReadChunk& read, std::size_t max_line_bytes) {
  LineSplitter splitter(max_line_bytes);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const platform::InputChunk chunk = read(buffer);
    // A stop leaves at once: an unfinished last line is not served, unlike at the end of input.
    if (chunk.kind == platform::InputChunk::Kind::stopped) return ServeEnd::stopped;
    if (chunk.kind == platform::InputChunk::Kind::end) {
      if (const auto last = splitter.finish()) {
        if (!serve_line(server, *last, max_line_bytes)) return ServeEnd::output_failed;
      }
      return ServeEnd::input_closed;
    }
    // feed copies what it keeps, so the next read may overwrite the buffer.
    for (const InputLine& line : splitter.feed(std::string_view(buffer.data(), chunk.size))) {
      if (!serve_line(server, line, max_line_bytes)) return ServeEnd::output_failed;
    }
  }
}

platform::Result<ServeEnd> serve_standard_input(Server& server, std::size_t max_line_bytes) {
  auto reader = platform::StandardInputReader::open();
  if (!reader) return std::unexpected(reader.error());
  // Released before the reader goes: the action never runs on a reader that
  // is gone.
  const platform::InterruptSubscription interrupt = platform::subscribe_to_interrupt([&reader] { reader->stop(); });
  return serve_lines(server, [&reader](std::span<char> buffer) { return reader->read(buffer); }, max_line_bytes);
}

}  // namespace tandrel::mcp
