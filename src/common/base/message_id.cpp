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
  // A generator of this thread's own, seeded once from the system's source:
  // a draw from that source can cost tens of microseconds (a processor
  // instruction that a virtual machine emulates), more than all the rest of
  // a message's way from the wire to the session.
  thread_local std::mt19937_64 generator = [] {
    std::random_device source;
    std::seed_seq seed{source(), source(), source(), source(), source(), source(), source(), source()};
    return std::mt19937_64(seed);
  }();
  std::uint64_t bits = generator();
  std::string id(kMessageIdLength, '0');
  for (char& c : id) {
    c = kMessageIdAlphabet[bits % kMessageIdAlphabet.size()];
    bits /= kMessageIdAlphabet.size();
  }
  return id;
}

}  // namespace tandrel
