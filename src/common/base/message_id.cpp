#include "common/base/message_id.h"

#include <cstdint>
#include <random>

namespace tandrel {

bool is_message_id(std::string_view text) {
  if (text.size() != kMessageIdLength) return false;
  for (const char c : text) {
    if (kMessageIdAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string new_message_id() {
  // One draw of the system's source per id: ids are made once per message,
  // and no state is shared between threads.
  std::random_device source;
  std::uint64_t bits = (static_cast<std::uint64_t>(source()) << 32) | source();
  std::string id(kMessageIdLength, '0');
  for (char& c : id) {
    c = kMessageIdAlphabet[bits % kMessageIdAlphabet.size()];
    bits /= kMessageIdAlphabet.size();
  }
  return id;
}

}  // namespace tandrel
