#include "platform/input_reader.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/windows/win32.h"

namespace tandrel::platform {

// A blocking ReadFile cannot wait for anything else, so stop() cancels it
// from outside: it marks the reader stopped and cancels the synchronous read
// of the thread inside read(). That thread may not have entered ReadFile
// yet, so the cancel is repeated, briefly, until it has left read().
struct StandardInputReader::State {
  std::mutex mutex;
  bool stopped = false;
  HANDLE reading_thread = nullptr;  // while a read runs: that thread, opened to cancel its I/O
};

Result<StandardInputReader> StandardInputReader::open() {
  return StandardInputReader(std::make_unique<State>());
}

StandardInputReader::StandardInputReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
StandardInputReader::StandardInputReader(StandardInputReader&&) noexcept = default;
StandardInputReader& StandardInputReader::operator=(StandardInputReader&&) noexcept = default;
StandardInputReader::~StandardInputReader() = default;

InputChunk StandardInputReader::read(std::span<char> buffer) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return {InputChunk::Kind::end, 0};
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped) return {InputChunk::Kind::stopped, 0};
    state_->reading_thread = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
  }
  DWORD n = 0;
  const BOOL read = ::ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr);
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->reading_thread != nullptr) ::CloseHandle(state_->reading_thread);
  state_->reading_thread = nullptr;
  if (state_->stopped) return {InputChunk::Kind::stopped, 0};
  if (!read || n == 0) return {InputChunk::Kind::end, 0};
  return {InputChunk::Kind::data, n};
}

void StandardInputReader::stop() noexcept {
  constexpr int kTries = 50;
  for (int i = 0; i < kTries; ++i) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stopped = true;
      if (state_->reading_thread == nullptr) return;
      ::CancelSynchronousIo(state_->reading_thread);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace tandrel::platform
