/*
 * Pins the JSON record a listener keeps in info.json: its exact text, which texts are accepted,
 * and what callers get when it cannot be read. An InfoJson becomes compact text through
 * listener_record_text and comes back through parse_listener_record; other functions do this for a
 * file. read_listener_pid takes the directory, not the file, and can succeed where the full record
 * is refused. mark_record_busy rewrites a readable record, and start_state chooses a state from
 * flags or the existing record. File tests use a temporary directory, and the session id tests
 * replace the clock.
 */
#include "common/records/listener_record.h"

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/fatal.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// These are the exact bytes expected for live_record(), so the two must change together. There is
// no key for parent_id, agent_id or project_history, which live_record() leaves unset.
constexpr const char* kLiveRecord =
    R"({"vesk_id":"alpha","started":"2025-03-01 09:30:00 PST","mode":"msg","pid":4242,"session_id":"s42",)"
    R"("state":"live","parent_pid":1717,"cwd":"C:/work/proj"})";

InfoJson live_record() {
  InfoJson record;
  record.vesk_id = "alpha";
  record.started = "2025-03-01 09:30:00 PST";
  record.mode = "msg";
  record.pid = PidValue::number(4242);
  record.session_id = "s42";
  record.state = ListenerState::live;
  record.parent_pid = 1717;
  record.cwd = "C:/work/proj";
  return record;
}

// A minimal valid record; `members` is appended inside the object.
std::string record_with(const std::string& members) {
  // The text stops right after the state's closing quote, so non-empty `members` must bring their
  // own leading comma: ,"cwd":"a" ends the record as "state":"listener","cwd":"a"}.
  return R"({"vesk_id":"a","started":"t","mode":"msg","pid":1,"session_id":"s","state":"listener")" + members + "}";
}

TEST(ListenerRecordText, CompactFormWithOnlyPresentFields) {
  EXPECT_EQ(listener_record_text(live_record()).value(), kLiveRecord);
  EXPECT_EQ(parse_listener_record(kLiveRecord), live_record());
}

// The record fixes the order of the keys, not the order of assignment: parent_id and agent_id are
// written before cwd although cwd is set first. A pid that holds text is written as a quoted
// string.
TEST(ListenerRecordText, EveryFieldInDeclarationOrder) {
  InfoJson record = live_record();
  record.pid = PidValue::text("BUSY");
  record.state = ListenerState::working;
  record.parent_id = "p";
  record.agent_id = "g";
  // The empty branch of the second entry is still written as "branch":"". Leaving the key out
  // would make the whole record unreadable.
  record.project_history = {{"alpha", "main", "2025-03-01T17:30:00Z", "2025-03-02T17:30:00Z"},
                            {"beta", "", "2025-03-01T17:30:00Z", "2025-03-01T17:30:00Z"}};
  const std::string expected =
      R"({"vesk_id":"alpha","started":"2025-03-01 09:30:00 PST","mode":"msg","pid":"BUSY","session_id":"s42",)"
      R"("state":"working","parent_pid":1717,"parent_id":"p","agent_id":"g","cwd":"C:/work/proj",)"
      R"("project_history":[{"name":"alpha","branch":"main","first_seen":"2025-03-01T17:30:00Z",)"
      R"("last_seen":"2025-03-02T17:30:00Z"},{"name":"beta","branch":"","first_seen":"2025-03-01T17:30:00Z",)"
      R"("last_seen":"2025-03-01T17:30:00Z"}]})";
  EXPECT_EQ(listener_record_text(record).value(), expected);
  EXPECT_EQ(parse_listener_record(expected), record);
}

TEST(ListenerRecordText, StringEscapes) {
  InfoJson record = live_record();
  record.parent_pid.reset();
  record.cwd.reset();
  // The NUL is appended as a char, since a std::string built from the literal would end there.
  record.mode = std::string("q\"b\\ \b\t\n\f\r \x01\x1f\x7f caf\xC3\xA9 \xF0\x9F\x98\x80 /") + '\0';
  const std::string text = listener_record_text(record).value();
  EXPECT_NE(text.find(R"("mode":"q\"b\\ \b\t\n\f\r \u0001\u001f)"
                      "\x7f caf\xC3\xA9 \xF0\x9F\x98\x80 /\\u0000\",\"pid\""),
            std::string::npos)
      << text;
  EXPECT_EQ(parse_listener_record(text), record);
}

TEST(ListenerRecordText, PidOnlyRecordReadsOnlyAsPid) {
  TempDir dir;
  write_pid_only_record(dir.path() / "info.json", 4242);
  EXPECT_EQ(read_text(dir.path() / "info.json"), R"({"pid":4242})");
  // The directory is passed here and the file in the next call. The other required keys are
  // missing, so the same file yields a pid but no record.
  EXPECT_EQ(read_listener_pid(dir.path()), 4242u);
  EXPECT_EQ(read_listener_record(dir.path() / "info.json"), std::nullopt);
}

TEST(ListenerRecordWrite, FatalErrors) {
  TempDir dir;
  InfoJson not_utf8 = live_record();
  // The byte 0xFF never occurs in UTF-8, so the record cannot be turned into JSON text.
  not_utf8.vesk_id = "a\xFF";
  try {
    write_listener_record(dir.path() / "info.json", not_utf8);
    // Without this line, a call that returned normally would pass the test.
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Failed to serialize info.json: ")) << error.what();
  }
  // A failed serialisation must not leave a file that readers would take for a record.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "info.json"));

  // The writers do not create a missing parent directory. Both report it with the same message,
  // which ends in the system's error text.
  const auto missing_dir = dir.path() / "missing" / "info.json";
  const std::string write_failure = "Failed to write info.json: No such file or directory";
  try {
    write_listener_record(missing_dir, live_record());
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.what(), write_failure);
  }
  try {
    write_pid_only_record(missing_dir, 1);
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.what(), write_failure);
  }
}

TEST(ListenerRecordRead, PidForms) {
  struct Case {
    std::string json;
    std::optional<PidValue> record_pid;   // nullopt: the record is unreadable
    std::optional<std::uint32_t> pid;     // read_listener_pid
  };
  // The full record takes a pid from 0 to 4294967295, or any text. read_listener_pid differs at
  // two points: a larger number is reduced to its low 32 bits, so 8589934593, which is 2 *
  // 4294967296 + 1, gives 1; and text gives no pid, even when it is all digits like "4242".
  // Negative numbers, fractions and other JSON types are refused by both.
  const Case cases[] = {
      {"0", PidValue::number(0), 0},
      {"4294967295", PidValue::number(4294967295u), 4294967295u},
      {"4294967296", std::nullopt, 0},
      {"8589934593", std::nullopt, 1},
      {R"("4242")", PidValue::text("4242"), std::nullopt},
      {R"("BUSY")", PidValue::text("BUSY"), std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"12.0", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
      {R"({"n":1})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir.path() / "info.json",
               R"({"vesk_id":"a","started":"t","mode":"m","pid":)" + c.json + R"(,"session_id":"s","state":"live"})");
    const auto record = read_listener_record(dir.path() / "info.json");
    EXPECT_EQ(record.has_value(), c.record_pid.has_value()) << c.json;
    // A difference in presence was reported just above; both values must exist before they are
    // dereferenced.
    if (record && c.record_pid) {
      EXPECT_EQ(record->pid, *c.record_pid) << c.json;
    }
    EXPECT_EQ(read_listener_pid(dir.path()), c.pid) << c.json;
  }
}

TEST(ListenerRecordRead, AcceptanceRules) {
  struct Case {
    std::string text;
    bool readable;
  };
  // Keys and states are matched by exact case, so "Pid" is an unknown key and "Live" an unknown
  // state. Unknown keys are ignored, even when repeated, but a repeated known key makes the record
  // unreadable, inside a history entry too. null counts as absent for parent_pid, parent_id,
  // agent_id and cwd, whereas project_history must be an array if it is there at all. Each of its
  // entries needs all four members, though branch may be empty.
  const Case cases[] = {
      {record_with(""), true},
      {record_with(R"(,"color":{"deep":[1,{"x":null}]},"Pid":"x")"), true},  // unknown keys, any values
      {record_with(R"(,"color":1,"color":2)"), true},                         // unknown key twice
      {record_with(R"(,"mode":"msg")"), false},                              // known key twice
      {record_with(R"(,"cwd":"a","cwd":"a")"), false},
      {record_with(R"(,"color":{"mode":1,"mode":2})"), true},  // nested: not the record's keys
      {R"({"vesk_id":"a","started":"t","mode":"msg","pid":1,"session_id":"s","state":"Live"})", false},
      {R"({"vesk_id":"a","started":"t","mode":"msg","pid":1,"session_id":"s","state":"asleep"})", false},
      {R"({"vesk_id":"a","started":"t","mode":"msg","pid":1,"state":"live"})", false},  // no session_id
      {R"({"vesk_id":"a","started":"t","mode":7,"pid":1,"session_id":"s","state":"live"})", false},
      {record_with(R"(,"parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null)"), true},
      {record_with(R"(,"parent_pid":"12")"), false},
      {record_with(R"(,"parent_pid":-1)"), false},
      {record_with(R"(,"parent_pid":4294967296)"), false},
      {record_with(R"(,"cwd":5)"), false},
      {record_with(R"(,"project_history":[])"), true},
      {record_with(R"(,"project_history":null)"), false},
      {record_with(R"(,"project_history":{})"), false},
      {record_with(R"(,"project_history":["alpha"])"), false},
      {record_with(R"(,"project_history":[{"name":"a","first_seen":"t","last_seen":"t"}])"), false},
      {record_with(R"(,"project_history":[{"name":"a","branch":"","first_seen":"t","last_seen":"t","x":[]}])"),
       true},
      {record_with(R"(,"project_history":[{"name":"a","branch":"","branch":"","first_seen":"t","last_seen":"t"}])"),
       false},
      {record_with("") + " \n\t", true},
      {record_with("") + " x", false},
      {"\xEF\xBB\xBF" + record_with(""), false},
      {record_with(R"(,"color":"\xFF")"), false},
      {R"(["a","t","msg",1,"s","listener"])", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_listener_record(c.text).has_value(), c.readable) << c.text;
}

TEST(ListenerRecordRead, EveryStateReadsBack) {
  // The states are listed by hand, so a new one is covered only once it is added here. Comparing
  // the text as well as the round trip ties the written word to listener_state_text.
  for (ListenerState state : {ListenerState::listener, ListenerState::capsule, ListenerState::live,
                              ListenerState::psyche, ListenerState::spine, ListenerState::touch,
                              ListenerState::working}) {
    InfoJson record = live_record();
    record.state = state;
    const auto text = listener_record_text(record).value();
    EXPECT_NE(text.find("\"state\":\"" + std::string(listener_state_text(state)) + "\""), std::string::npos);
    EXPECT_EQ(parse_listener_record(text), record);
  }
}

TEST(ListenerRecordRead, CorruptFileIsNoRecord) {
  // The 20000 nested arrays check that very deep input is refused like other garbage and does not
  // exhaust the stack. The last text needs its explicit length to keep what follows the NUL.
  const std::string garbage[] = {"", "{", "}", "\xFF\xFE", "[1,2]", "null", R"({"pid":)",
                                 std::string(20000, '[') + std::string(20000, ']'), std::string("{\0}", 3)};
  for (const std::string& text : garbage) {
    TempDir dir;
    const auto info = dir.path() / "info.json";
    write_text(info, text);
    EXPECT_EQ(read_listener_record(info), std::nullopt);
    EXPECT_EQ(read_listener_pid(dir.path()), std::nullopt);
    // With both flags off, the state would come from the record; an unreadable one falls back to
    // listener.
    EXPECT_EQ(start_state(false, false, info), ListenerState::listener);
    mark_record_busy(info);
    // Marking must leave the bytes as they were, since there is no record to write back.
    EXPECT_EQ(read_text(info), text);
  }
  // A file that does not exist reads the same way as a corrupt one: no record and no pid.
  TempDir dir;
  EXPECT_EQ(read_listener_record(dir.path() / "info.json"), std::nullopt);
  EXPECT_EQ(read_listener_pid(dir.path()), std::nullopt);
}

TEST(MarkRecordBusy, KeepsDefinedFieldsAndDropsUnknownKeys) {
  TempDir dir;
  const auto info = dir.path() / "info.json";
  write_text(info,
             R"({"color":"red","vesk_id":"alpha","started":"t","mode":"msg","pid":4242,"session_id":"s",)"
             R"("state":"touch","agent_id":"g","project_history":[{"last_seen":"l","name":"n","branch":"b",)"
             R"("first_seen":"f","x":1}]})");
  // The file is parsed and written anew, not patched in place. That is why "color" and the entry's
  // "x" vanish and the history members change from last_seen first to name first, while the state
  // stays "touch".
  mark_record_busy(info);
  EXPECT_EQ(read_text(info),
            R"({"vesk_id":"alpha","started":"t","mode":"msg","pid":"BUSY","session_id":"s","state":"touch",)"
            R"("agent_id":"g","project_history":[{"name":"n","branch":"b","first_seen":"f","last_seen":"l"}]})");
  // The pid is now the text "BUSY", so there is no number left to read.
  EXPECT_EQ(read_listener_pid(dir.path()), std::nullopt);
  // The temporary name beside the record must be gone once marking is done.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "info.json.tmp"));
}

TEST(MarkRecordBusy, UnreadableRecordIsLeftAlone) {
  // The first history holds a string where an object is required, and the second lacks branch.
  // Either one makes the whole record unreadable, although its other fields are valid.
  const std::string histories[] = {
      R"(["alpha"])",
      R"([{"name":"alpha","first_seen":"f","last_seen":"l"}])",
  };
  for (const std::string& history : histories) {
    TempDir dir;
    const auto info = dir.path() / "info.json";
    const std::string text =
        R"({"vesk_id":"a","started":"t","mode":"msg","pid":4242,"session_id":"s","state":"live",)"
        R"("project_history":)" + history + "}";
    write_text(info, text);
    mark_record_busy(info);
    EXPECT_EQ(read_text(info), text);
    // The file says "live", but a state is taken over only from a record that parses in full, so
    // the result is listener.
    EXPECT_EQ(start_state(false, false, info), ListenerState::listener) << history;
    // The pid can still be read, because this function does not check the history.
    EXPECT_EQ(read_listener_pid(dir.path()), 4242u);
  }
}

TEST(MarkRecordBusy, MissingFileCreatesNothing) {
  TempDir dir;
  // Marking changes an existing record only, so the directory must stay empty, without even a
  // temporary file.
  mark_record_busy(dir.path() / "info.json");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StartState, FlagsThenExistingRecord) {
  struct Case {
    bool live;
    bool psyche;
    std::optional<std::string> file_state;  // nullopt: no file
    ListenerState expected;
  };
  // The psyche flag wins over the live flag, and either wins over the file. With both off, only an
  // exact "live" is carried over: a record with "psyche" starts again as listener, and so does
  // "Live", which makes the record unreadable.
  const Case cases[] = {
      {true, true, "listener", ListenerState::psyche},
      {true, false, std::nullopt, ListenerState::live},
      {false, false, "live", ListenerState::live},
      {false, false, "psyche", ListenerState::listener},
      {false, false, "Live", ListenerState::listener},
      {false, false, std::nullopt, ListenerState::listener},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto info = dir.path() / "info.json";
    // With no file_state nothing is written, which tests the case of a missing file.
    if (c.file_state) {
      write_text(info, R"({"vesk_id":"a","started":"t","mode":"m","pid":1,"session_id":"s","state":")" +
                           *c.file_state + "\"}");
    }
    EXPECT_EQ(start_state(c.live, c.psyche, info), c.expected) << c.live << c.psyche << c.file_state.value_or("-");
  }
}

TEST(NewSessionId, NanosecondsAndPid) {
  // The id starts with the time in nanoseconds: 1700000000 seconds is 1700000000000000000 ns, and
  // the 123 ns added next show up in the last digits. A dash and the process id follow.
  FakeClock fake(1'700'000'000);
  fake.advance(std::chrono::nanoseconds(123));
  // Declared after the fake clock so that it is destroyed first and never outlives the clock it
  // was given.
  ScopedClock scoped(fake);
  EXPECT_EQ(new_session_id(), "1700000000000000123-" + std::to_string(platform::current_pid()));
}

TEST(NewSessionId, ClockBeforeEpochIsFatal) {
  // One second before the epoch there is no non-negative count to build an id from, so the call
  // must throw and not return an id with a minus sign.
  FakeClock fake(-1);
  ScopedClock scoped(fake);
  try {
    new_session_id();
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& error) {
    // Only the start of the message is compared, so the detail after the colon is free to vary.
    EXPECT_TRUE(std::string(error.what()).starts_with("System clock before UNIX epoch: ")) << error.what();
  }
}

}  // namespace
}  // namespace tandrel
