// Replacing a file while another program holds it for a moment: a reader on
// the target, a virus scanner on the new temporary file.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Opens the file sharing reads only, as a scanner does, so that neither a
// write nor a rename of it may go on while the handle is open.
HANDLE hold(const std::filesystem::path& file) {
  return ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

TEST(ReplaceByRename, WaitsOutAHolderOfEitherName) {
  for (const bool holds_temp : {true, false}) {
    SCOPED_TRACE(holds_temp ? "the temporary is held" : "the target is held");
    const TempDir dir;
    const auto target = dir.path() / "S.json";
    const auto temp = dir.path() / "S.json.tmp";
    write_text(target, "old");
    ASSERT_TRUE(write_file(temp, "new"));

    const HANDLE held = hold(holds_temp ? temp : target);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread releaser([held] {
      std::this_thread::sleep_for(300ms);
      ::CloseHandle(held);
    });
    const auto replaced = replace_file(temp, target);
    releaser.join();
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(read_text(target), "new");
    EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

TEST(ReplaceByRename, ADirectoryInTheWayIsRefusedAndTheTemporaryStays) {
  const TempDir dir;
  const auto target = dir.path() / "S.json";
  std::filesystem::create_directories(target / "occupied");
  const auto temp = dir.path() / "S.json.tmp";
  ASSERT_TRUE(write_file(temp, "new"));
  EXPECT_FALSE(replace_file(temp, target));
  EXPECT_EQ(read_text(temp), "new");
}

}  // namespace
}  // namespace tandrel::platform
