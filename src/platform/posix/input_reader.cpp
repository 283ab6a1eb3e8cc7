/*
 * Waits for standard input in a way that can be broken off. open() makes a pipe, read() polls its
 * read end together with standard input without a time limit, and stop() writes one byte to end
 * that wait. Both calls use the pipe in state_, so neither may be made on a moved-from reader.
 */
#include "platform/input_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/descriptor.h"
#include "platform/unique_handle.h"

namespace tandrel::platform {

// A pipe whose read end becomes readable once stop() has written to it; it
// is never drained, so every read after a stop sees it.
struct StandardInputReader::State {
  UniqueHandle stop_read;
  UniqueHandle stop_write;
};

Result<StandardInputReader> StandardInputReader::open() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(last_os_error("pipe2"));
  auto state = std::make_unique<State>();
  state->stop_read = posix::own_fd(ends[0]);
  state->stop_write = posix::own_fd(ends[1]);
  return StandardInputReader(std::move(state));
}

StandardInputReader::StandardInputReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
StandardInputReader::StandardInputReader(StandardInputReader&&) noexcept = default;
StandardInputReader& StandardInputReader::operator=(StandardInputReader&&) noexcept = default;
StandardInputReader::~StandardInputReader() = default;

InputChunk StandardInputReader::read(std::span<char> buffer) {
  for (;;) {
    pollfd watched[2] = {{posix::fd_of(state_->stop_read), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = ::poll(watched, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {InputChunk::Kind::end, 0};
    }
    // Looked at before the input, so a stop wins when both are ready, and the waiting input stays
    // unread.
    if (watched[0].revents != 0) return {InputChunk::Kind::stopped, 0};
    if (watched[1].revents == 0) continue;
    // Standard input is not open. A hang-up goes on to the read instead, which still hands over
    // bytes left in a pipe.
    if ((watched[1].revents & POLLNVAL) != 0) return {InputChunk::Kind::end, 0};
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n > 0) return {InputChunk::Kind::data, static_cast<std::size_t>(n)};
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Zero bytes is end of file; an empty buffer gives zero too, so callers must pass room.
    return {InputChunk::Kind::end, 0};
  }
}

void StandardInputReader::stop() noexcept {
  const char byte = 1;
  // The pipe is non-blocking: a full one is stopped already.
  [[maybe_unused]] const ssize_t written = ::write(posix::fd_of(state_->stop_write), &byte, 1);
}

}  // namespace tandrel::platform
