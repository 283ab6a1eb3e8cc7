// Test support: a sender that speaks the wire format by hand, as a
// third-party program would, and says what the receiver made of its frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel::testing {

enum class SenderEnd {
  acknowledged,  // the receiver ended the connection in order
  reset,         // the receiver reset the connection
  no_answer,     // nothing within the time given
  closed,        // the sender closed right after writing, as asked
  not_connected,
};

const char* to_string(SenderEnd end);

// The big-endian length and payload of one frame.
std::string wire_frame(std::string_view payload);

// A frame's four length bytes alone (big-endian), for frames made by hand.
std::string frame_length(std::uint32_t length);

// Connects to address ("127.0.0.1:PORT"), writes wire, and then either closes
// at once or waits up to wait for the receiver's answer.
SenderEnd send_raw(const std::string& address, std::string_view wire, bool close_at_once,
                   std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace tandrel::testing
