#include <gtest/gtest.h>

#include <chrono>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace tandrel::platform {
namespace {

using testing::TempDir;

// Two replacements by rename that leave the same size and modification time
// (NTFS keeps times in ticks that two quick writes share; copying tools set
// the old time) still differ in the file the path names and in its change
// time.
TEST(FileStamp, TellsApartTwoReplacementsWithTheSameSizeAndTime) {
  const TempDir dir;
  const auto target = dir.path() / "S.json";
  const auto temp = dir.path() / "S.json.tmp";
  // A whole second: not every system sets a file's time finer.
  const auto time = std::chrono::floor<std::chrono::seconds>(std::filesystem::file_time_type::clock::now());
  ASSERT_TRUE(write_file(temp, "[1]"));
  std::filesystem::last_write_time(temp, time);
  ASSERT_TRUE(replace_file(temp, target));
  const auto first = file_stamp(target);
  ASSERT_TRUE(first);

  ASSERT_TRUE(write_file(temp, "[2]"));
  std::filesystem::last_write_time(temp, time);
  ASSERT_TRUE(replace_file(temp, target));
  const auto second = file_stamp(target);
  ASSERT_TRUE(second);

  EXPECT_EQ(second->size, first->size);
  EXPECT_EQ(second->modified_ns, first->modified_ns);
  EXPECT_NE(first->file_number, 0u);
  EXPECT_NE(second->file_number, first->file_number);
  EXPECT_EQ(second->device, first->device);
  EXPECT_NE(*second, *first);
}

TEST(FileStamp, AbsentForAMissingFile) { EXPECT_FALSE(file_stamp(TempDir().path() / "missing")); }

}  // namespace
}  // namespace tandrel::platform
