// The bridge's own id of a message it carries to another machine: unique
// across machines without asking anyone, so that a sender can name its
// message before any server is reached. It is the message's Nats-Msg-Id, by
// which the server drops a copy published again, the key of its row in the
// sending outbox, and of the receiving spool's record of what it has kept.
//
// It begins with the sender's message id (common/base/message_id.h), so that
// the id a sender was told names the message on every console too, and ends
// with random characters of its own: a message id is unique only among the
// messages of one home and while that home's history keeps it, which is
// shorter than a stream or a record of arrivals keeps theirs.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tandrel::bridge {

// msg_id, '-' and 9 characters of lowercase base32 (a-z, 2-7: 45 random
// bits), "k3v9x2m-a7bq4wz5d"; 16 such characters (80 bits) without one.
std::string new_carrier_id(std::string_view msg_id = {});

// Whether the text can be a carrier id: 1 to 64 letters, digits, '.', '-'
// and '_' (what a header value and a file name both take as they are).
bool is_carrier_id(std::string_view text);

}  // namespace tandrel::bridge
