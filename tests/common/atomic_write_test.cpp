/*
 * Checks write_atomic and atomic_temp_path: what the target holds afterwards, what the temporary
 * beside it is called, and when it stays behind.
 */
#include "common/layout/atomic_write.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(WriteAtomic, ReplacesTargetAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir.path() / "info.json";
  // Longer than the new text, so that overwriting in place without truncating would leave a tail
  // and show up below.
  write_text(target, "old content that is longer");
  EXPECT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "info.json.tmp"));
}

TEST(WriteAtomic, TemporaryName) {
  const std::filesystem::path dir = "/some/dir";
  EXPECT_EQ(atomic_temp_path(dir / "info.json"), dir / "info.json.tmp");
  EXPECT_EQ(atomic_temp_path(dir / "caf\xC3\xA9"), dir / "caf\xC3\xA9.tmp");
  // The byte FF never occurs in UTF-8, so the whole name gives way to a fixed one, while the valid
  // é above is kept.
  EXPECT_EQ(atomic_temp_path(dir / "bad\xFF"), dir / "epoch.tmp");
  // Paths compare by their elements, so the leading "./" is part of what is checked.
  EXPECT_EQ(atomic_temp_path("info.json"), "./info.json.tmp");
}

// A target that is a non-empty directory makes the rename fail after the
// temporary was written, which shows the temporary's name and that it stays.
TEST(WriteAtomic, FailedRenameKeepsTemporary) {
  const std::string names[] = {"info.json", "bad\xFF"};
  const std::string temps[] = {"info.json.tmp", "epoch.tmp"};
  for (int i = 0; i < 2; ++i) {
    TempDir dir;
    const auto target = dir.path() / names[i];
    // Writing a file below target makes target itself a non-empty directory.
    write_text(target / "occupied", "x");
    EXPECT_FALSE(write_atomic(target, "bytes"));
    EXPECT_EQ(read_text(dir.path() / temps[i]), "bytes");
  }
}

TEST(WriteAtomic, NonUtf8NameGoesThroughEpochTmp) {
  TempDir dir;
  const auto target = dir.path() / "bad\xFF";
  EXPECT_TRUE(write_atomic(target, "bytes"));
  // Only the temporary has the substitute name; the target keeps its own bytes.
  EXPECT_EQ(read_text(target), "bytes");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "epoch.tmp"));
}

TEST(WriteAtomic, MissingDirectoryIsAnError) {
  TempDir dir;
  const auto written = write_atomic(dir.path() / "missing" / "info.json", "x");
  EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tandrel
