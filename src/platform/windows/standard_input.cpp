#include "platform/standard_input.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/windows/win32.h"

namespace tandrel::platform {
namespace {

// Filled by the reading thread, which may outlive the caller's wait.
struct Reading {
  HANDLE input = nullptr;
  std::size_t max_bytes = 0;
  std::mutex mutex;
  std::string text;
};

DWORD WINAPI read_all(void* argument) {
  // The thread owns one reference, handed over by the caller.
  std::unique_ptr<std::shared_ptr<Reading>> owned(static_cast<std::shared_ptr<Reading>*>(argument));
  Reading& reading = **owned;
  char buffer[4096];
  for (;;) {
    std::size_t room = 0;
    {
      std::lock_guard<std::mutex> lock(reading.mutex);
      room = reading.max_bytes - reading.text.size();
    }
    if (room == 0) break;
    DWORD n = 0;
    if (!::ReadFile(reading.input, buffer, static_cast<DWORD>(std::min(sizeof buffer, room)), &n, nullptr) || n == 0) {
      break;
    }
    std::lock_guard<std::mutex> lock(reading.mutex);
    reading.text.append(buffer, n);
  }
  return 0;
}

}  // namespace

std::string read_standard_input(std::chrono::milliseconds bound, std::size_t max_bytes) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE || max_bytes == 0) return {};
  auto reading = std::make_shared<Reading>();
  reading->input = input;
  reading->max_bytes = max_bytes;
  // A blocking read cannot be given a time limit, so it runs on a thread of
  // its own; one still blocked when the time is up is cancelled.
  auto* handed_over = new std::shared_ptr<Reading>(reading);
  const HANDLE thread = ::CreateThread(nullptr, 0, read_all, handed_over, 0, nullptr);
  if (thread == nullptr) {
    delete handed_over;
    return {};
  }
  if (::WaitForSingleObject(thread, static_cast<DWORD>(std::max<long long>(bound.count(), 0))) == WAIT_TIMEOUT) {
    ::CancelSynchronousIo(thread);
  }
  ::CloseHandle(thread);
  std::lock_guard<std::mutex> lock(reading->mutex);
  // Taken, not copied: a thread still reading after its cancel appends to
  // what is left, which nobody reads.
  return std::move(reading->text);
}

}  // namespace tandrel::platform
