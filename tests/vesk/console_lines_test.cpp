/*
 * Prints the console lines into a ScopedOutputCapture and compares the exact bytes on both output
 * streams. The helpers cyan and red rebuild the two decorations, so the table of cases holds
 * little more than an icon and a text per line, while the ready line is spelled out byte by byte
 * without them. The last test prints from four threads at once and cuts the captured text back
 * into lines to see that none was torn.
 */
#include "vesk/output/console_lines.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/output.h"

namespace tandrel {
namespace {

constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kReset = "\x1b[0m";

std::string cyan(const std::string& icon, const std::string& text) {
  return kCyan + icon + " " + text + kReset + "\n";
}
// kRed is made a std::string first because two character pointers cannot be added.
std::string red(const std::string& text) { return std::string(kRed) + "\u26A0 " + text + kReset + "\n"; }

TEST(ConsoleLines, ReadyLineBytesOnStandardErrorOnly) {
  ScopedOutputCapture capture;
  print_ready("alpha");
  // The check mark is given as its UTF-8 bytes and the version in full, so a change of the printed
  // version must be made here too.
  EXPECT_EQ(capture.err(), "\x1b[36m\xE2\x9C\x93 READY:alpha (tandrel v1.11.24)\x1b[0m\n");
  EXPECT_EQ(capture.out(), "");
}

TEST(ConsoleLines, EveryLineItsTextStreamAndDecoration) {
  struct Case {
    // Held as a function so that the printing happens in the loop, once that case's capture is in
    // place.
    std::function<void()> print;
    Stream stream;
    std::string bytes;
  };
  const std::string ok = "\u2713", end = "\u2716";
  const Case cases[] = {
      {[] { print_drain(3, "a, b"); }, Stream::err, cyan(ok, "DRAIN:3 queued messages (senders: a, b)")},
      {[] { print_spool_timeout("a"); }, Stream::err, cyan(ok, "TIMEOUT:a (5m spool timeout, delivering)")},
      {[] { print_init_stale_signoff("a"); }, Stream::err,
       cyan(ok, "INIT-STALE-SIGNOFF:a (file_drop emitted; listener continues)")},
      {[] { print_handoff("a", "/opt/p/vesk"); }, Stream::err, cyan(ok, "HANDOFF:a target=/opt/p/vesk")},
      // A path that is not UTF-8 is shown with U+FFFD in place of the bad byte.
      {[] { print_handoff_respawn("a", "/opt/\xFF/vesk"); }, Stream::err,
       cyan(ok, "HANDOFF_RESPAWN:a next=/opt/\uFFFD/vesk")},
      {[] { print_stop("a"); }, Stream::err, cyan(end, "STOP:a (signoff dropped)")},
      {[] { print_terminated("a"); }, Stream::err, cyan(end, "TERMINATED:a")},
      {[] { print_duplicate("a", 4242); }, Stream::err, red("DUPLICATE:a already has an active listener (pid 4242)")},
      {[] { print_bind_failed("address in use"); }, Stream::err, red("Failed to bind: address in use")},
      {[] { print_handoff_failed("a", "no such file"); }, Stream::err, red("HANDOFF_FAILED:a no such file")},
      {[] { print_handoff_respawn_race("a"); }, Stream::err,
       red("HANDOFF_RESPAWN_RACE:a handoff_available=None after bubble")},
      {[] { print_handoff_defer("a"); }, Stream::err, "HANDOFF_DEFER:a\n"},
      {[] { print_handoff_bubble("a"); }, Stream::err, "HANDOFF_BUBBLE:a\n"},
      {[] { print_pulse_trigger("2025-03-01 09:30:00 PST"); }, Stream::out,
       "PULSE_TRIGGER (2025-03-01 09:30:00 PST)\n"},
  };
  for (const Case& c : cases) {
    ScopedOutputCapture capture;
    c.print();
    const std::string written = c.stream == Stream::out ? capture.out() : capture.err();
    // A line written to both streams would pass the first check, so the stream it does not belong
    // to must stay empty.
    const std::string other = c.stream == Stream::out ? capture.err() : capture.out();
    EXPECT_EQ(written, c.bytes);
    EXPECT_EQ(other, "") << c.bytes;
  }
}

// The sink is handed each line whole; several threads never tear a line.
TEST(ConsoleLines, LinesFromSeveralThreadsStayWhole) {
  ScopedOutputCapture capture;
  const std::string long_text(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (t % 2 == 0) {
          status_line(kIconProgress, long_text);
        } else {
          warning_line(long_text);
        }
      }
    });
  }
  // Joined before the capture is read; otherwise lines still being written would be missed.
  for (std::thread& thread : threads) thread.join();
  const std::string err = capture.err();
  std::size_t lines = 0;
  // The step counts a line after the body has moved start past its newline. Text left at the end
  // without a newline fails the assertion instead of being counted.
  for (std::size_t start = 0; start < err.size(); ++lines) {
    const std::size_t end = err.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = err.substr(start, end + 1 - start);
    // The two kinds of line differ in colour and icon, so a mixture of them, or a line cut short,
    // equals neither.
    EXPECT_TRUE(line == cyan("\u2713", long_text) || line == red(long_text)) << line;
    start = end + 1;
  }
  // Four threads with 100 lines each: a lost line is noticed here, as the loop sees just the lines
  // that arrived.
  EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace tandrel
