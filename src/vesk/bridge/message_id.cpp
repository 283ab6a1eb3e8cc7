#include "vesk/bridge/message_id.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace tandrel::bridge {

std::string new_message_id() {
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  // The system's source of randomness, one per thread (a device is not
  // shared safely): each draw gives 32 bits, six characters of 5 bits.
  thread_local std::random_device device;
  std::string id;
  id.reserve(16);
  while (id.size() < 16) {
    std::uint32_t bits = device();
    for (int i = 0; i < 6 && id.size() < 16; ++i, bits >>= 5) id += kAlphabet[bits & 31u];
  }
  return id;
}

bool is_message_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

}  // namespace tandrel::bridge
