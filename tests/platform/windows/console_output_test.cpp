// Standard streams on Windows: a console is made to take UTF-8 and colour
// escapes; a file or pipe is left alone.
#include "platform/windows/console_output.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tandrel::platform {
namespace {

TEST(ConsoleOutput, AFileOrPipeIsLeftAlone) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "out";
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(console_output::prepare(file), console_output::Prepared::not_a_console);
  ::CloseHandle(file);

  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  EXPECT_EQ(console_output::prepare(write_end), console_output::Prepared::not_a_console);
  ::CloseHandle(read_end);
  ::CloseHandle(write_end);
  EXPECT_EQ(console_output::prepare(nullptr), console_output::Prepared::not_a_console);
}

// A console of our own (the test runs without one): UTF-8, and escapes on
// when the console takes them.
TEST(ConsoleOutput, AConsoleTakesUtf8AndEscapes) {
  if (::GetConsoleWindow() == nullptr && !::AllocConsole()) GTEST_SKIP() << "no console can be had here";
  const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console output";
  const console_output::Prepared prepared = console_output::prepare(console);
  EXPECT_NE(prepared, console_output::Prepared::not_a_console);
  EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  DWORD mode = 0;
  ASSERT_TRUE(::GetConsoleMode(console, &mode));
  EXPECT_EQ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0, prepared == console_output::Prepared::takes_escapes);
  ::CloseHandle(console);
}

}  // namespace
}  // namespace tandrel::platform
