/*
 * Drives write_startup_record against info files in temporary directories and checks what it
 * leaves, either as exact text or parsed back through read_listener_record. The tests share one
 * base request and change only the fields they are about. The second argument of the call is a
 * callback that supplies the parent's pid, and its answer shows up in the record as parent_pid.
 */
#include "common/records/startup_record.h"

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/time_text.h"
#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

StartupRecordRequest request_in(const TempDir& dir) {
  StartupRecordRequest request;
  request.vesk_id = "alpha";
  request.mode = "msg";
  request.own_pid = 4242;
  request.info_path = dir.path() / "info.json";
  return request;
}

TEST(StartupRecord, SessionIdChoice) {
  FakeClock fake(1'700'000'000);
  ScopedClock scoped(fake);
  // The fallback id is the clock in nanoseconds, a dash and the pid of the running process, so
  // 1'700'000'000 seconds gives 1700000000000000000. The request's own_pid of 4242 plays no part
  // in it.
  const std::string generated = "1700000000000000000-" + std::to_string(platform::current_pid());
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> env;
    std::string expected;
  };
  // An empty string counts as a value: given "" beats "env", and an empty variable yields an empty
  // id. Only an unset variable or one that is not UTF-8 falls through to the generated id.
  const Case cases[] = {
      {"arg", "env", "arg"},
      {"", "env", ""},
      {std::nullopt, "env", "env"},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, generated},
      {std::nullopt, "bad\xFF", generated},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ScopedEnv env("VESK_SESSION_ID", c.env);
    StartupRecordRequest request = request_in(dir);
    request.session_id = c.given;
    write_startup_record(request, [] { return std::nullopt; });
    const auto record = read_listener_record(request.info_path);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->session_id, c.expected) << c.given.value_or("-") << " / " << c.env.value_or("-");
  }
}

TEST(StartupRecord, FullRecordReplacesEarlierFile) {
  FakeClock fake(1'700'000'000);
  ScopedClock scoped(fake);
  ScopedEnv env("VESK_SESSION_ID", "s42");
  TempDir dir;
  const StartupRecordRequest request = request_in(dir);
  // The earlier record has the same vesk_id but also an unknown key, an agent_id and a
  // project_history, none of which may survive the rewrite.
  write_text(request.info_path,
             R"({"color":"red","vesk_id":"alpha","started":"t","mode":"m","pid":1,"session_id":"s","state":"touch",)"
             R"("agent_id":"g","project_history":[{"name":"n","branch":"b","first_seen":"f","last_seen":"l"}]})");
  write_startup_record(request, [] { return std::optional<std::uint32_t>(1717); });
  // Comparing the whole text also fixes the key order. The clock is still the fake one, so
  // local_timestamp() gives the same text as the one written.
  EXPECT_EQ(read_text(request.info_path), R"({"vesk_id":"alpha","started":")" + local_timestamp() +
                                              R"(","mode":"msg","pid":4242,"session_id":"s42","state":"listener",)"
                                              R"("parent_pid":1717})");
}

TEST(StartupRecord, LiveStateRecordsWorkingDirectory) {
  const std::string cwd = display_path(std::filesystem::current_path());
  struct Case {
    bool live;
    bool psyche;
    std::string earlier_state;
    ListenerState state;
    std::optional<std::string> cwd;
  };
  // The psyche flag outranks live: the last row asks for both over an earlier live record and gets
  // psyche without a cwd.
  const Case cases[] = {
      {true, false, "listener", ListenerState::live, cwd},
      {false, false, "live", ListenerState::live, cwd},  // a live perch stays live
      {false, false, "spine", ListenerState::listener, std::nullopt},
      {true, true, "live", ListenerState::psyche, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    StartupRecordRequest request = request_in(dir);
    request.session_id = "s";
    request.live = c.live;
    request.psyche = c.psyche;
    write_text(request.info_path, R"({"vesk_id":"a","started":"t","mode":"m","pid":1,"session_id":"s","state":")" +
                                      c.earlier_state + "\"}");
    write_startup_record(request, [] { return std::nullopt; });
    const auto record = read_listener_record(request.info_path);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, c.state) << c.earlier_state;
    EXPECT_EQ(record->cwd, c.cwd) << c.earlier_state;
    EXPECT_EQ(record->parent_pid, std::nullopt);
  }
}

TEST(StartupRecord, NestedPsycheWritesPidOnly) {
  TempDir dir;
  StartupRecordRequest request = request_in(dir);
  request.session_id = "s";
  request.psyche = true;
  request.has_parent_id = true;
  bool asked = false;
  write_startup_record(request, [&asked] {
    asked = true;
    return std::optional<std::uint32_t>(1717);
  });
  // With psyche and has_parent_id both set, even the session id given above is left out, and the
  // parent callback is not run.
  EXPECT_EQ(read_text(request.info_path), R"({"pid":4242})");
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace tandrel
