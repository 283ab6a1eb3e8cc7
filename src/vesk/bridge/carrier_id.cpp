#include "vesk/bridge/carrier_id.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace tandrel::bridge {
namespace {

std::string random_characters(std::size_t count) {
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  // The system's source of randomness, one per thread (a device is not
  // shared safely): each draw gives 32 bits, six characters of 5 bits.
  thread_local std::random_device device;
  std::string text;
  text.reserve(count);
  while (text.size() < count) {
    std::uint32_t bits = device();
    for (int i = 0; i < 6 && text.size() < count; ++i, bits >>= 5) text += kAlphabet[bits & 31u];
  }
  return text;
}

}  // namespace

std::string new_carrier_id(std::string_view msg_id) {
  if (msg_id.empty()) return random_characters(16);
  return std::string(msg_id) + "-" + random_characters(9);
}

bool is_carrier_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

}  // namespace tandrel::bridge
