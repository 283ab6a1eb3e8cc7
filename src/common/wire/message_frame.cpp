/*
 * Builds and takes apart the text of a message: a sender line, an optional line with the message's
 * id and the id it answers, then the body. Writing puts the body last, so write_frame can ask for
 * the head alone with an empty body. Splitting peels the sender line first, then the id line.
 */
#include "common/wire/message_frame.h"

#include "common/base/message_id.h"
#include "common/store/spool.h"

namespace tandrel {
namespace {

constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";
constexpr std::string_view kIdLinePrefix = "__MSG__:";
constexpr std::string_view kIdField = "id=";
constexpr std::string_view kReField = "re=";

// The id line's fields, or false when the line is no id line.
bool read_id_line(std::string_view line, std::string& msg_id, std::string& re) {
  // The caller has checked the prefix; a shorter line would make substr throw.
  std::string_view fields = line.substr(kIdLinePrefix.size());
  std::string id, answers;
  while (!fields.empty()) {
    const std::size_t end = fields.find(' ');
    const std::string_view field = fields.substr(0, end);
    if (field.starts_with(kIdField)) {
      id = std::string(field.substr(kIdField.size()));
      if (!is_message_id(id)) return false;
    } else if (field.starts_with(kReField)) {
      answers = std::string(field.substr(kReField.size()));
      if (!is_message_id(answers)) return false;
    }
    // Without the npos case, end + 1 would wrap to 0 and the loop would never end.
    fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 1);
  }
  if (id.empty()) return false;
  // Written only once every field has passed, so a refused line leaves both outputs untouched.
  msg_id = std::move(id);
  re = std::move(answers);
  return true;
}

}  // namespace

std::string frame_message(std::string_view from_id, std::string_view msg_id, std::string_view re,
                          std::string_view body) {
  // Without an id, re is dropped too.
  if (msg_id.empty()) return frame_reply_to(from_id, body);
  std::string framed;
  framed.reserve(framed_size(from_id, msg_id, re, body.size()));
  framed.append(kReplyToPrefix).append(from_id).append(1, '\n');
  framed.append(kIdLinePrefix).append(kIdField).append(msg_id);
  if (!re.empty()) framed.append(1, ' ').append(kReField).append(re);
  framed.append(1, '\n').append(body);
  return framed;
}

std::size_t framed_size(std::string_view from_id, std::string_view msg_id, std::string_view re,
                        std::size_t body_size) {
  // The last 1 is the closing line feed, which write_frame adds: sender "ann" and a 5-byte body
  // give 13 + 3 + 1 + 5 + 1 = 23.
  if (msg_id.empty()) return (from_id.empty() ? 0 : kReplyToPrefix.size() + from_id.size() + 1) + body_size + 1;
  return kReplyToPrefix.size() + from_id.size() + 1 + kIdLinePrefix.size() + kIdField.size() + msg_id.size() +
         (re.empty() ? 0 : 1 + kReField.size() + re.size()) + 1 + body_size + 1;
}

MessageFrame split_message_frame(std::string&& text) {
  // Must be worked out before text is moved from.
  const bool framed = text.starts_with(kReplyToPrefix) && text.find('\n', kReplyToPrefix.size()) != std::string::npos;
  ReplyTo split = split_reply_to_in_place(std::move(text));
  MessageFrame frame{std::move(split.from_id), {}, {}, std::move(split.body)};
  if (!framed || !frame.body.starts_with(kIdLinePrefix)) return frame;
  const std::size_t line_end = frame.body.find('\n');
  const std::string_view line = std::string_view(frame.body).substr(0, line_end);
  // A malformed id line stays in the body as text.
  if (!read_id_line(line, frame.msg_id, frame.re)) return frame;
  frame.body.erase(0, line_end == std::string::npos ? frame.body.size() : line_end + 1);
  return frame;
}

}  // namespace tandrel
