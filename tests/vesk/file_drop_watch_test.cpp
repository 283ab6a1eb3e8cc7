#include "vesk/listener/file_drop_watch.h"

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/layout/layout.h"
#include "common/store/spool.h"
#include "support/temp_dir.h"
#include "vesk/listener/forwarder.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestHome;
using testing::write_text;

// Forwards a drop's record as the listener's forwarder does, on this thread.
void send_to_listeners(std::string recipient, std::string sender, std::string record) {
  (void)forward_record(testing::env_home(), recipient, sender, record);
}

class FileDrops : public ::testing::Test {
 protected:
  // What the companion alpha-psyche received (it is not listening, so its
  // spool holds everything sent to it).
  std::vector<std::string> companion_received() const {
    std::vector<std::string> bodies;
    const std::vector<SpoolRow> rows = list_undelivered(testing::env_home().perch("alpha-psyche").dir, now_secs()).value();
    for (const SpoolRow& row : rows) bodies.push_back(row.body);
    return bodies;
  }

  std::filesystem::path dropped(const std::string& kind) const {
    return start_dir_.path() / ".claude" / ("alpha-" + kind + ".md");
  }

  std::string record(const std::string& kind) const {
    return "<EVENT type=\"file_drop\" kind=\"" + kind + "\" path=\"" +
           display_path(std::filesystem::canonical(dropped(kind))) + "\" from=\"alpha\"></EVENT>";
  }

  FileDropWatch watch_started(std::chrono::system_clock::time_point start) const {
    return FileDropWatch("alpha", start_dir_.path(), start, send_to_listeners);
  }

  TestHome home_;
  TempDir start_dir_;
  ScopedOutputCapture output_;
};

TEST_F(FileDrops, SignoffOlderThanTheListenerIsAnnouncedOnceAsStale) {
  write_text(dropped("signoff"), "bye");
  FileDropWatch watch = watch_started(std::chrono::system_clock::now() + 60s);
  EXPECT_EQ(watch.check(), FileDropWatch::Outcome::go_on);
  EXPECT_EQ(watch.check(), FileDropWatch::Outcome::go_on);
  EXPECT_EQ(companion_received(), std::vector<std::string>{record("signoff")});
  EXPECT_EQ(output_.err(),
            "\x1b[36m\u2713 INIT-STALE-SIGNOFF:alpha (file_drop emitted; listener continues)\x1b[0m\n");
}

TEST_F(FileDrops, FreshSignoffAsksToStopAfterTheCommuneRecordOfTheSameLook) {
  FileDropWatch watch = watch_started(std::chrono::system_clock::now() - 60s);
  EXPECT_EQ(watch.check(), FileDropWatch::Outcome::go_on);
  write_text(dropped("signoff"), "bye");
  write_text(dropped("commune"), "hello");
  EXPECT_EQ(watch.check(), FileDropWatch::Outcome::signoff);
  EXPECT_EQ(companion_received(), (std::vector<std::string>{record("commune"), record("signoff")}));
  EXPECT_EQ(output_.err(), "");
}

TEST_F(FileDrops, SignoffWrittenJustAfterTheStartStops) {
  // File systems stamp files from a clock that may lag the precise one by a
  // tick, so the file can carry a time a little before the start.
  FileDropWatch watch = watch_started(std::chrono::system_clock::now());
  write_text(dropped("signoff"), "bye");
  EXPECT_EQ(watch.check(), FileDropWatch::Outcome::signoff);
  EXPECT_EQ(output_.err(), "");
}

TEST_F(FileDrops, AFileIsAnnouncedAgainOnlyAfterItWasGone) {
  FileDropWatch watch = watch_started(std::chrono::system_clock::now());
  write_text(dropped("commune"), "one");
  watch.check();
  write_text(dropped("commune"), "changed");  // a change is not a new drop
  watch.check();
  std::filesystem::remove(dropped("commune"));
  watch.check();
  write_text(dropped("commune"), "two");
  watch.check();
  EXPECT_EQ(companion_received(), (std::vector<std::string>{record("commune"), record("commune")}));
}

TEST_F(FileDrops, PathTextIsEscapedInTheRecord) {
  const TempDir parent;
  const std::filesystem::path odd_dir = parent.path() / "a&b\"c";
  write_text(odd_dir / ".claude" / "alpha-commune.md", "x");
  FileDropWatch watch("alpha", odd_dir, std::chrono::system_clock::now(), send_to_listeners);
  watch.check();
  const auto received = companion_received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].find("a&amp;b&quot;c/.claude/alpha-commune.md\""), std::string::npos) << received[0];
}

// On POSIX a backslash is an ordinary name character: the file is read where
// it is, and only the record shows the backslash as "/".
TEST_F(FileDrops, FreshSignoffStopsInAStartDirectoryWithABackslashInItsName) {
  const TempDir parent;
  const std::filesystem::path odd_dir = parent.path() / "back\\slash";
  FileDropWatch watch("alpha", odd_dir, std::chrono::system_clock::now() - 60s, send_to_listeners);
  write_text(odd_dir / ".claude" / "alpha-signoff.md", "bye");
  EXPECT_EQ(watch.check(), FileDropWatch::Outcome::signoff);
  EXPECT_EQ(output_.err(), "");  // not taken for a stale one
  const auto received = companion_received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].find("back/slash/.claude/alpha-signoff.md\""), std::string::npos) << received[0];
}

}  // namespace
}  // namespace tandrel
