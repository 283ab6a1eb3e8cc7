// Message ids: every message a listener shows has one, so that a session can
// answer it (`vesk reply <id>`), look it up (`vesk status <id>`, `vesk log
// <id>`) and tell a repeat from a new message.
//
// Form: exactly kMessageIdLength characters of kMessageIdAlphabet, lower-case
// Crockford base 32 (digits and letters without i, l, o and u, so that no two
// characters look alike), e.g. "k3v9x2m": short enough to type, safe in a
// file name, a shell word, an XML attribute and a NATS header as it stands.
// Any other text is no message id; readers of outside input (the wire's
// framing, a spool row) treat it as absent.
//
// Uniqueness: an id names one message of a home. Ids are drawn at random (35
// bits); a sender reserves the id it drew in the home's message history
// before it sends, and draws again when the history already holds it, so
// that the ids vesk send makes never repeat among the messages a home keeps.
// A message that arrives without one (an older sender, a plain client) gets
// one drawn on arrival, before it is shown; it is recorded in the history
// when it is shown. Ids of two homes are unrelated: between machines a
// message is named by its home (or machine) and its id together.
//
// A message shown twice (a sender that could not tell whether its frame was
// read queues it as well) carries the same id both times.
//
// Thread safety: pure, except new_message_id, which may be called from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tandrel {

inline constexpr std::size_t kMessageIdLength = 7;
inline constexpr std::string_view kMessageIdAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// Whether text has the form of a message id.
bool is_message_id(std::string_view text);

// A fresh id drawn at random (from a generator of the calling thread that the
// system's random source seeded).
std::string new_message_id();

}  // namespace tandrel
