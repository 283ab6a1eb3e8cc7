// The ids of messages sent to other machines: unique across machines
// without asking anyone, so that a sender can name its message before any
// server is reached. The id is also the message's Nats-Msg-Id, by which the
// server drops a copy published again, and the receiving bridge's record of
// what it has kept.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tandrel::bridge {

// 16 characters of lowercase base32 (a-z, 2-7): 80 random bits.
std::string new_message_id();

// Whether the text can be a message id: 1 to 64 letters, digits, '.', '-'
// and '_' (what a header value and a file name both take as they are).
bool is_message_id(std::string_view text);

}  // namespace tandrel::bridge
