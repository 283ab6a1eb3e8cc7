#include "vesk/listener/history_recorder.h"

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

HistoryMessage message(std::string id, std::string from, std::string body) {
  HistoryMessage made;
  made.msg_id = std::move(id);
  made.from_id = std::move(from);
  made.body = std::move(body);
  return made;
}

class HistoryRecording : public ::testing::Test {
 protected:
  testing::TempDir temp;
  Home home{temp.path() / "home"};
  ScopedOutputCapture output;
};

// What was shown is recorded as shown by its recipient; what is past the
// retention the home's settings give is pruned when the listener starts.
TEST_F(HistoryRecording, RecordsWhatWasShownAndPrunesWhatIsPastTheRetention) {
  std::filesystem::create_directories(home.dir);
  ASSERT_TRUE(record_shown(home.history(), {message("a1d0000", "a", "from long ago")}, now_secs() - 3 * 86400));
  testing::write_text(home.settings(), R"({"history_days": 2})");
  {
    HistoryRecorder recorder(home, "web");
    recorder.shown({message("k3v9x2m", "api", "just now")});
    recorder.flush();
  }
  const auto kept = read_history(home.history(), HistoryQuery{});
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].msg_id, "k3v9x2m");
  EXPECT_EQ((*kept)[0].to_id, "web");
  EXPECT_EQ(last_state((*kept)[0]), MessageState::shown);
  EXPECT_EQ(output.err(), "");
}

// A history that cannot be written costs the session nothing: it is told
// once on the console, not once per batch.
TEST_F(HistoryRecording, AHistoryThatCannotBeWrittenIsToldOnce) {
  std::filesystem::create_directories(home.history() / "in the way");
  {
    HistoryRecorder recorder(home, "web");
    for (int i = 0; i < 3; ++i) recorder.shown({message("k3v9x2m", "api", "lost from the history")});
  }
  const std::string err = output.err();
  EXPECT_NE(err.find("HISTORY-NOT-KEPT:web ("), std::string::npos) << err;
  EXPECT_EQ(err.find("HISTORY-NOT-KEPT"), err.rfind("HISTORY-NOT-KEPT")) << err;
}

}  // namespace
}  // namespace tandrel
