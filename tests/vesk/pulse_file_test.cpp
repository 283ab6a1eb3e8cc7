/*
 * Checks how one id's alarms are kept as a JSON file: which path the id leads to, what loading
 * accepts, what text writing produces and where a damaged file goes. Loading yields the alarms
 * together with a stamp of the file, and writing goes through a temporary file beside the target
 * that is then renamed over it. Several tests write and load the same file, so the two directions
 * have to agree on every field. Each test works in a temporary directory or home of its own, and
 * those that capture output also require that a missing file or a failed write prints nothing.
 */
#include "vesk/alarms/pulse_file.h"

#include <gtest/gtest.h>

#include "common/base/file_meta.h"
#include "common/base/output.h"
#include "platform/file_name_rules.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::read_text;
using testing::write_text;

TEST(PulseFilePath, OneFileInThePulsesDirectoryPerId) {
  testing::TestHome home;
  const std::filesystem::path pulses = home.home() / "pulses";
  // The id goes into the name unchanged, with no escaping, and ".json" is appended. That suffix
  // turns ".." into the ordinary name "...json", so the id does not lead out of the pulses
  // directory.
  const std::pair<std::string, std::string> cases[] = {
      {"S", "S.json"},
      {"alpha-w3", "alpha-w3.json"},
      {"", ".json"},
      {"..", "...json"},
      {"a\\b", "a\\b.json"},
      {"50%", "50%.json"},
  };
  for (const auto& [id, name] : cases) {
    // Windows takes a backslash for a separator; such ids are refused there.
    if (platform::native_file_name_rules() == platform::FileNameRules::windows && id.find('\\') != std::string::npos) {
      continue;
    }
    const std::filesystem::path path = testing::env_home().pulse_file(id);
    EXPECT_EQ(path, pulses / name) << id;
    EXPECT_EQ(path.parent_path(), pulses) << id;
  }
  EXPECT_TRUE(std::filesystem::is_directory(pulses));
}

TEST(PulseFilePath, CompanionFiles) {
  // The temporary name is the file's own name plus ".tmp" in the same directory, with "./"
  // standing for a directory that is not given. A path without a file name, or with one that is
  // not UTF-8 (the byte FF never occurs in it), falls back to "new_alarm.json".
  const std::pair<std::filesystem::path, std::filesystem::path> temps[] = {
      {"/p/pulses/S.json", "/p/pulses/S.json.tmp"},
      {"S.json", "./S.json.tmp"},
      {"/p/pulses/", "/p/pulses/new_alarm.json.tmp"},
      {"/p/bad\xFF.json", "/p/new_alarm.json.tmp"},
  };
  for (const auto& [path, temp] : temps) EXPECT_EQ(pulse_temp_path(path), temp) << path;
  EXPECT_EQ(pulse_lock_path("/p/pulses/S.json"), std::filesystem::path("/p/pulses/S.json.lock"));
}

TEST(LoadPulseFile, TakesOnlyWellFormedAlarmsInFileOrder) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "S.json";
  // An epoch counts only as an integer literal that fits in 64 signed bits: 12.0 and 1e3 are
  // dropped although their values are whole, and 9223372036854775808 is one past the maximum. An
  // unusable entry is skipped without affecting its neighbours.
  write_text(file, R"([
    {"epoch": 5, "message": "first"},
    {"epoch": 6},
    {"message": "no epoch"},
    {"epoch": "7", "message": "string epoch"},
    {"epoch": 12.0, "message": "fraction"},
    {"epoch": 1e3, "message": "exponent"},
    {"epoch": 9223372036854775808, "message": "too big"},
    {"epoch": -9223372036854775809, "message": "too small"},
    {"epoch": 9223372036854775807, "message": "max"},
    {"epoch": -9223372036854775808, "message": "min"},
    {"epoch": -5, "message": "negative"},
    {"epoch": 1, "message": 2},
    {"epoch": null, "message": "null epoch"},
    7, "text", null, [1, "x"],
    {"purpose": "p", "message": "extra members", "extra": {"epoch": 0}, "epoch": 8},
    {"epoch": 9, "message": "twin"},
    {"epoch": 9, "message": "twin"},
    {"epoch": 10, "message": "quote \" backslash \\ line\nbreak \u00e9"},
    {"epoch": 11, "message": "claimed", "claim": "c-1"},
    {"epoch": 12, "message": "claim not a text", "claim": 5}
  ])");
  const PulseLoad load = load_pulse_file(file);
  // Equal alarms both stay, since twins are not merged. The nested epoch 0 in "extra" does not
  // replace the outer 8, and a claim that is not a string is ignored while its alarm is kept.
  const std::vector<Alarm> expected = {
      {5, "first"},
      {INT64_MAX, "max"},
      {INT64_MIN, "min"},
      {-5, "negative"},
      {8, "extra members"},
      {9, "twin"},
      {9, "twin"},
      {10, "quote \" backslash \\ line\nbreak \xC3\xA9"},
      {11, "claimed", "c-1"},
      {12, "claim not a text"},
  };
  EXPECT_EQ(load.alarms, expected);
  EXPECT_EQ(load.stamp, platform::file_stamp(file));
}

TEST(LoadPulseFile, UnusableFilesGiveNoAlarmsButTheirTime) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "S.json";
  // Apart from the empty list, each text fails as a whole, so even a well-formed first alarm is
  // not salvaged. In the nested case 127 inner arrays inside the outer one make 128 levels, which
  // is too deep although the brackets balance.
  const std::string contents[] = {
      "",
      "[]",
      "\xEF\xBB\xBF[{\"epoch\": 1, \"message\": \"m\"}]",
      "{\"epoch\": 1, \"message\": \"m\"}",
      "[{\"epoch\": 1, \"message\": \"m\"}] trailing",
      "[{\"epoch\": 1, \"message\": \"m\xFF\"}]",
      "[{\"epoch\": 1, \"message\": \"m\"}, " + std::string(127, '[') + std::string(127, ']') + "]",
      "[{\"epoch\": 1, \"message\": \"m\"}",
  };
  for (const std::string& content : contents) {
    write_text(file, content);
    const PulseLoad load = load_pulse_file(file);
    EXPECT_TRUE(load.alarms.empty()) << content;
    // The stamp is what separates an unusable file from a missing one, as both give an empty list.
    EXPECT_TRUE(load.stamp.has_value()) << content;
    EXPECT_EQ(read_text(file), content) << "loading changed the file";
  }

  std::filesystem::create_directory(dir.path() / "dir.json");
  const PulseLoad directory = load_pulse_file(dir.path() / "dir.json");
  EXPECT_TRUE(directory.alarms.empty());
  EXPECT_TRUE(directory.stamp.has_value());
}

TEST(LoadPulseFile, MissingFileGivesNothingAndCreatesNothing) {
  testing::TempDir dir;
  ScopedOutputCapture capture;
  const PulseLoad load = load_pulse_file(dir.path() / "S.json");
  EXPECT_TRUE(load.alarms.empty());
  EXPECT_FALSE(load.stamp.has_value());
  // Loading must not leave a lock or temporary file behind either.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(capture.out() + capture.err(), "");
}

TEST(WritePulseFile, ExactTextForm) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "S.json";
  write_pulse_file(file, {});
  // The text ends at the closing bracket, without a final newline.
  EXPECT_EQ(read_text(file), "[]");

  write_pulse_file(file, {{1700000002, "hi"}});
  EXPECT_EQ(read_text(file),
            "[\n"
            "  {\n"
            "    \"epoch\": 1700000002,\n"
            "    \"message\": \"hi\"\n"
            "  }\n"
            "]");

  write_pulse_file(file, {{-5, "a \"q\" \\ \n\t\x01 \xC3\xA9"}, {9, "b"}});
  EXPECT_EQ(read_text(file),
            "[\n"
            "  {\n"
            "    \"epoch\": -5,\n"
            "    \"message\": \"a \\\"q\\\" \\\\ \\n\\t\\u0001 \xC3\xA9\"\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": 9,\n"
            "    \"message\": \"b\"\n"
            "  }\n"
            "]");
  // A successful rename uses up the temporary file.
  EXPECT_FALSE(std::filesystem::exists(pulse_temp_path(file)));
}

TEST(WritePulseFile, RoundTripsThroughLoad) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "S.json";
  // The explicit length 6 keeps the text after the NUL; built from the bare literal, the string
  // would end at "nul".
  const std::vector<Alarm> alarms = {
      {INT64_MIN, ""},  {0, std::string("nul\0in", 6)}, {INT64_MAX, "\x7f\x1f/\\\"\r"},
      {3, "\xF0\x9F\x98\x80"}, {3, "dup"},                   {3, "dup"}};
  write_pulse_file(file, alarms);
  EXPECT_EQ(load_pulse_file(file).alarms, alarms);
}

TEST(WritePulseFile, MessageThatIsNotUtf8WritesAnEmptyList) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "S.json";
  // One message that cannot be written as JSON costs the whole list: alarm 1 is not kept either.
  write_pulse_file(file, {{1, "fine"}, {2, "bad\xFF"}});
  EXPECT_EQ(read_text(file), "[]");
}

TEST(WritePulseFile, FailuresLeaveThePreviousStateSilently) {
  testing::TempDir dir;
  ScopedOutputCapture capture;

  // No directory: nothing can be written.
  write_pulse_file(dir.path() / "missing" / "S.json", {{1, "m"}});
  // Writing does not create the parent directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

  // The rename fails (a non-empty directory is in the way): the temporary file
  // remains and the directory is untouched.
  const std::filesystem::path blocked = dir.path() / "S.json";
  write_text(blocked / "inside", "x");
  write_pulse_file(blocked, {{1, "m"}});
  EXPECT_EQ(read_text(blocked / "inside"), "x");
  // The temporary file already holds the complete text, because the rename is the last step.
  EXPECT_EQ(read_text(pulse_temp_path(blocked)), "[\n  {\n    \"epoch\": 1,\n    \"message\": \"m\"\n  }\n]");
  EXPECT_EQ(capture.out() + capture.err(), "");
}

// A claim is written after the message, and only on an alarm that has one.
TEST(WritePulseFile, AClaimFollowsTheMessage) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "S.json";
  const std::vector<Alarm> alarms = {{1, "a", "c-1"}, {2, "b"}};
  write_pulse_file(file, alarms);
  EXPECT_EQ(read_text(file),
            "[\n  {\n    \"epoch\": 1,\n    \"message\": \"a\",\n    \"claim\": \"c-1\"\n  },\n"
            "  {\n    \"epoch\": 2,\n    \"message\": \"b\"\n  }\n]");
  // An alarm written without a claim member must load equal to one that never had a claim.
  EXPECT_EQ(load_pulse_file(file).alarms, alarms);
}

// Files set aside are listed oldest first, and no more than the bound are
// made: past it the content stays where it is.
TEST(SetPulseFileAside, ListedInOrderAndBounded) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "S.json";
  // This earlier file takes one place under the bound, so the loop below starts at 1 and makes one
  // fewer than kMaxPulseAsides. It must also be listed first, though compared as text a suffix of
  // 1000 would come before 999.
  write_text(dir.path() / "S.json.unreadable-999", "old");
  // Shares the directory but belongs to another pulse file, so it must neither be listed nor count
  // towards the bound.
  write_text(dir.path() / "T.json.unreadable-1", "another id's");
  std::vector<std::filesystem::path> made{dir.path() / "S.json.unreadable-999"};
  for (std::size_t i = 1; i < kMaxPulseAsides; ++i) {
    // The file is written anew each round because setting it aside moves it away.
    write_text(file, "broken " + std::to_string(i));
    const auto aside = set_pulse_file_aside(file);
    ASSERT_TRUE(aside) << aside.error();
    made.push_back(*aside);
  }
  EXPECT_EQ(pulse_asides(file), made);
  write_text(file, "one too many");
  const auto refused = set_pulse_file_aside(file);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("set aside already"), std::string::npos) << refused.error();
  EXPECT_EQ(read_text(file), "one too many");
}

}  // namespace
}  // namespace tandrel
