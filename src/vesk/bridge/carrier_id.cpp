#include "vesk/bridge/carrier_id.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace tandrel::bridge {
namespace {

std::string random_characters(std::size_t count) {
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  // The id must be unique, not secret (it names a message to the server and
  // to the outboxes, and guards nothing): a generator of this thread's own,
  // seeded once from the system's source, whose draws cost tens of
  // microseconds each here (as message_id.cpp says). Each draw gives 64
  // bits, twelve characters of 5 bits.
  thread_local std::mt19937_64 generator = [] {
    std::random_device source;
    std::seed_seq seed{source(), source(), source(), source(), source(), source(), source(), source()};
    return std::mt19937_64(seed);
  }();
  std::string text;
  text.reserve(count);
  while (text.size() < count) {
    std::uint64_t bits = generator();
    for (int i = 0; i < 12 && text.size() < count; ++i, bits >>= 5) text += kAlphabet[bits & 31u];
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
