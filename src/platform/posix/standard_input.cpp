#include "platform/standard_input.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tandrel::platform {
namespace {

// What is read goes into blocks of this size, joined once at the end: a text
// grown by appending would hold up to twice its size while it is copied to a
// larger buffer, and three times at the moment of the copy.
constexpr std::size_t kBlockBytes = 1 << 20;

// The whole of the blocks, each given up as it is copied.
std::string joined(std::vector<std::string>& blocks) {
  if (blocks.empty()) return {};
  if (blocks.size() == 1) return std::move(blocks.front());
  std::size_t total = 0;
  for (const std::string& block : blocks) total += block.size();
  std::string text;
  text.reserve(total);
  for (std::string& block : blocks) {
    text += block;
    block = std::string();
  }
  return text;
}

}  // namespace

std::string read_standard_input(std::chrono::milliseconds bound, std::size_t max_bytes) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + bound;
  // A regular file tells its size: read into one block of that size.
  std::size_t first_block = kBlockBytes;
  struct stat info {};
  if (::fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
    first_block = static_cast<std::size_t>(info.st_size) + 1;
  }
  std::vector<std::string> blocks;
  std::size_t total = 0;
  while (total < max_bytes) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) break;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (blocks.empty() || blocks.back().size() == blocks.back().capacity()) {
      blocks.emplace_back();
      blocks.back().reserve(std::min(blocks.size() == 1 ? first_block : kBlockBytes, max_bytes - total));
    }
    std::string& block = blocks.back();
    const std::size_t used = block.size();
    const std::size_t room = std::min(block.capacity() - used, max_bytes - total);
    block.resize(used + room);
    const ssize_t n = ::read(STDIN_FILENO, block.data() + used, room);
    block.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return joined(blocks);
}

}  // namespace tandrel::platform
