// The vesk executable end to end, through its command line only: a listener
// runs as a child, another vesk adds an alarm and sends a message, and both
// arrive as event records on the listener's standard output. Every step is
// one the platform's process, socket and file layers must get right.
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/message_ids.h"
#include "support/temp_dir.h"
#include "support/vesk_home.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

class ListenerEndToEnd : public ::testing::Test, protected VeskHome {};

TEST_F(ListenerEndToEnd, AlarmAndMessageFromOtherCommandsArriveAsEventRecords) {
  const auto run = [&](const std::vector<std::string>& arguments) {
    const Finished command = run_vesk(arguments);
    EXPECT_EQ(command.status, 0) << command.err;
  };

  const auto started = start_vesk({"poll", "e2e", "listen", "--takeover", "--max-wait-secs", "60"});
  ChildProcess& listener = *started;
  ASSERT_TRUE(listener.wait_for_err("READY:e2e", 20s)) << listener.err();
  // READY comes before the endpoint is bound; the idle marker comes after.
  const std::filesystem::path perch = this->perch("e2e");
  for (int i = 0; i < 200 && !std::filesystem::exists(perch / ".idle-ready"); ++i) std::this_thread::sleep_for(50ms);

  run({"alarm", "e2e", "+1s", "wake up"});
  run({"send", "e2e", "hello over loopback", "--from", "bob"});
  EXPECT_TRUE(listener.wait_for_out("hello over loopback</EVENT>\n", 20s)) << listener.out() << listener.err();
  EXPECT_TRUE(listener.wait_for_out(">wake up</EVENT>\n", 20s)) << listener.out() << listener.err();
  EXPECT_NE(listener.shown().find("<EVENT type=\"msg\" from=\"bob\">hello over loopback</EVENT>\n"), std::string::npos);

  // A stop request ends the listener in order. The bound is loose: under
  // Wine on a loaded machine, a process once took over 20 s to exit after
  // its last line.
  write_text(perch / ".stop", "");
  EXPECT_EQ(listener.wait(60s), 0) << listener.err();
  EXPECT_NE(listener.err().find("TERMINATED:e2e"), std::string::npos) << listener.err();
  // Records are whole lines with bare line feeds, on every system.
  EXPECT_EQ(listener.out().find('\r'), std::string::npos);
}

}  // namespace
}  // namespace tandrel::testing
