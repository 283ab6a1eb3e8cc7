// A handoff from a process without standard handles (started detached, as a
// service or a scheduled task starts it): the child inherits none of its
// handles.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "support/helper_process.h"

namespace tandrel::platform {
namespace {

// Exits 1 when the handle value names a handle in this process, else 0.
int holds_handle(const std::vector<std::string>& args) {
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::stoll(args.at(0))));
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) ? 1 : 0;
}
const testing::HelperRegistration holds_handle_helper("holds_handle", &holds_handle);

// Drops its standard handles, makes an inheritable handle and hands off to
// holds_handle; exits with its status, or 3 when the hand-off failed.
int hand_off_without_handles(const std::vector<std::string>&) {
  for (const DWORD id : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) ::SetStdHandle(id, nullptr);
  // A value far above the child's own few handles, so that finding a handle
  // under it in the child means it was inherited.
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return 4;
  HANDLE stray = nullptr;
  for (int i = 0; i < 2000; ++i) {
    if (!::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &stray, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      return 4;
    }
  }
  const auto self = current_executable_path();
  if (!self) return 5;
  const auto status = spawn_and_wait(
      *self, {"--helper", "holds_handle", std::to_string(reinterpret_cast<std::intptr_t>(stray))}, {});
  return status ? *status : 3;
}
const testing::HelperRegistration without_handles_helper("hand_off_without_handles", &hand_off_without_handles);

TEST(SpawnAndWait, WithoutStandardHandlesTheChildInheritsNothing) {
  testing::HelperProcess trampoline("hand_off_without_handles", {});
  ASSERT_TRUE(trampoline.started());
  EXPECT_EQ(trampoline.wait(), 0) << "1: the stray handle reached the child";
}

}  // namespace
}  // namespace tandrel::platform
