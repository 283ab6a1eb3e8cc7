/*
 * Sets up a Windows process at its start: a filter that ends it with a fixed nonzero status on an
 * unhandled exception, output streams without newline translation, and arguments taken as UTF-8
 * from the wide command line.
 */
#include "platform/process_start.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/windows/win32.h"
// After windows.h, which it needs.
#include <shellapi.h>

namespace tandrel::platform {
namespace {

constexpr UINT kCrashStatus = 0xE0000001;

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* exception) {
  std::fprintf(stderr, "unhandled exception 0x%08lx at %p\n", exception->ExceptionRecord->ExceptionCode,
               exception->ExceptionRecord->ExceptionAddress);
  // TerminateProcess runs no C runtime cleanup, so text still buffered would be lost without this.
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), kCrashStatus);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void use_binary_standard_streams() {
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
  (void)::_setmode(::_fileno(stderr), _O_BINARY);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // argc and argv serve only here, when the wide command line cannot be split.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

void exit_nonzero_on_crash() { ::SetUnhandledExceptionFilter(on_unhandled_exception); }

void give_back_large_blocks() {}

}  // namespace tandrel::platform
