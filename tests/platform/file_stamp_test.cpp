#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace tandrel::platform {
namespace {

using testing::TempDir;

// Both ways of stamping a file, which must tell the same things apart.
struct Stamping {
  const char* name;
  std::optional<FileStamp> (*stamp)(const std::filesystem::path&);
};
constexpr Stamping kStampings[] = {{"file_stamp", &file_stamp}, {"file_stamp_unopened", &file_stamp_unopened}};

// Two replacements by rename that leave the same size and modification time
// (NTFS keeps times in ticks that two quick writes share; copying tools set
// the old time) still differ in the file the path names and in its change
// time.
TEST(FileStamp, TellsApartTwoReplacementsWithTheSameSizeAndTime) {
  for (const Stamping& s : kStampings) {
    SCOPED_TRACE(s.name);
    const TempDir dir;
    const auto target = dir.path() / "S.json";
    const auto temp = dir.path() / "S.json.tmp";
    // A whole second: not every system sets a file's time finer.
    const auto time = std::chrono::floor<std::chrono::seconds>(std::filesystem::file_time_type::clock::now());
    ASSERT_TRUE(write_file(temp, "[1]"));
    std::filesystem::last_write_time(temp, time);
    ASSERT_TRUE(replace_file(temp, target));
    const auto first = s.stamp(target);
    ASSERT_TRUE(first);
    EXPECT_EQ(s.stamp(target), first) << "unchanged";

    ASSERT_TRUE(write_file(temp, "[2]"));
    std::filesystem::last_write_time(temp, time);
    ASSERT_TRUE(replace_file(temp, target));
    const auto second = s.stamp(target);
    ASSERT_TRUE(second);

    EXPECT_EQ(second->size, first->size);
    EXPECT_EQ(second->modified_ns, first->modified_ns);
    EXPECT_NE(first->file_number, 0u);
    EXPECT_NE(second->file_number, first->file_number);
    EXPECT_EQ(second->device, first->device);
    EXPECT_NE(*second, *first);

    ASSERT_TRUE(write_file(target, "[22]"));
    EXPECT_NE(s.stamp(target), second) << "written in place";
  }
}

TEST(FileStamp, AbsentForAMissingFile) {
  const TempDir dir;
  for (const Stamping& s : kStampings) {
    EXPECT_FALSE(s.stamp(dir.path() / "missing")) << s.name;
    EXPECT_FALSE(s.stamp(dir.path() / "no-dir" / "missing")) << s.name;
  }
}

// Another program replaces a file by renaming over it (as a client does with
// its settings) while we stamp it over and over: no rename is refused, and
// every stamp finds the file.
TEST(FileStamp, UnopenedStampsLetAnotherProgramReplaceTheFileAtAnyMoment) {
  const TempDir dir;
  const auto target = dir.path() / "settings.json";
  const auto temp = dir.path() / "settings.json.new";
  ASSERT_TRUE(write_file(target, "0"));
  std::atomic<bool> done = false;
  std::atomic<int> stamps = 0;
  std::atomic<int> missing = 0;
  std::thread looker([&] {
    while (!done) {
      if (!file_stamp_unopened(target)) ++missing;
      ++stamps;
    }
  });
  int refused = 0;
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(write_file(temp, std::to_string(i)));
    std::error_code error;
    std::filesystem::rename(temp, target, error);  // no retry, as a plain client does
    if (error) ++refused;
  }
  done = true;
  looker.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_GT(stamps, 0);
}

}  // namespace
}  // namespace tandrel::platform
