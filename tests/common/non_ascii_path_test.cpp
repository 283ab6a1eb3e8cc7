// Homes, ids and command-line arguments outside ASCII: text is UTF-8 and
// paths are whatever the system uses (UTF-16 on Windows), so each crossing
// between the two must convert, not reinterpret bytes.
#include <gtest/gtest.h>

#include "common/layout/home.h"
#include "platform/path_text.h"
#include "platform/utf8.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vesk/alarms/new_alarm.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

// "Zoë" with a CJK character and one outside the Basic Multilingual Plane,
// which UTF-16 writes as a surrogate pair.
const std::string kName = "Zo\xC3\xAB-\xE4\xB8\xAD-\xF0\x9F\x90\xA6";

TEST(NonAsciiPath, HomeAndIdRoundTripBetweenTextAndPath) {
  TempDir dir;
  const std::string home_text = platform::path_to_utf8(dir.path()) + "/" + kName;
  const ScopedEnv home("TANDREL_HOME", home_text);

  EXPECT_EQ(platform::path_to_utf8(home_dir()), home_text);
  create_alarm(kName, 4102444800, "alarm under a non-ASCII home");
  const std::filesystem::path pulse_file = testing::env_home().pulse_file(kName);
  EXPECT_EQ(platform::path_to_utf8(pulse_file.filename()), kName + ".json");
  // The file is where the UTF-8 names say, component by component.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / platform::path_from_utf8(kName) / "pulses" /
                                      platform::path_from_utf8(kName + ".json")));
}

TEST(NonAsciiPath, CommandLineArgumentsReachTheCommandAsUtf8) {
  TempDir dir;
  const std::filesystem::path home = dir.path() / platform::path_from_utf8(kName);
  ChildProcess command(vesk_executable(), {"alarm", kName, "4102444800", kName},
                       {{"TANDREL_HOME", platform::path_to_utf8(home)}}, dir.path());
  ASSERT_EQ(command.wait(20s), 0) << command.err();
  const std::string pulse = read_text(home / "pulses" / platform::path_from_utf8(kName + ".json"));
  EXPECT_NE(pulse.find(kName), std::string::npos) << pulse;
}

TEST(NonAsciiPath, Utf16ConversionKeepsPairsAndMarksLoneSurrogatesInvalid) {
  EXPECT_EQ(platform::from_utf16(platform::to_utf16(kName)), kName);
  const std::string lone_high = platform::from_utf16(u"a\xD83D" "b");
  EXPECT_EQ(lone_high, "a\xED\xA0\xBD" "b");
  EXPECT_FALSE(platform::is_valid_utf8(lone_high));
  EXPECT_FALSE(platform::is_valid_utf8(platform::from_utf16(u"\xDC00")));
}

}  // namespace
}  // namespace tandrel::testing
