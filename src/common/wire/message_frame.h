// The payload of one message on the wire: the reply-to framing of the spool
// (spool.h) that names its sender, then, when the message has an id, one
// line that carries it and the id of the message it answers:
//
//   __REPLY_TO__:<sender>\n
//   __MSG__:id=<id>[ re=<id>]\n
//   <body>
//
// and the line feed the endpoint's framing adds. A message without an id is
// framed exactly as before ("__REPLY_TO__:<sender>\n<body>", or the body
// alone without a sender), so that a plain sender's payload and an older
// sender's still read as they always did; such a message gets its id on
// arrival. The id line is read only right after a reply-to line (an empty
// sender included), its fields separated by single spaces; a field of
// another name is skipped (a later sender's), and a line whose id or re
// does not have the form of a message id (message_id.h) is no id line: it
// stays part of the body. The length prefix of the wire (frame_decoder.h)
// and one message per connection stay as they are.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tandrel {

struct MessageFrame {
  std::string from_id;  // empty: no sender
  std::string msg_id;   // empty: the sender gave none
  std::string re;       // empty: it answers no message
  std::string body;     // every trailing line feed dropped, as split_reply_to does
  bool operator==(const MessageFrame&) const = default;
};

// The payload text for a message, without the line feed that ends it on the
// wire. A re without a msg_id is not framed (a reply always has its own id).
std::string frame_message(std::string_view from_id, std::string_view msg_id, std::string_view re,
                          std::string_view body);

// How long frame_message's text is, plus the ending line feed: what a
// listener counts against its frame limit.
std::size_t framed_size(std::string_view from_id, std::string_view msg_id, std::string_view re,
                        std::size_t body_size);

// The inverse of frame_message, tolerant of any text, reusing the text's own
// storage for the body.
MessageFrame split_message_frame(std::string&& text);

}  // namespace tandrel
