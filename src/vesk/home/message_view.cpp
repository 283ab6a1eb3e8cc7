/*
 * Renders one history message as JSON, as a block of labelled lines or as one tab-separated line.
 * Absent values are empty strings or empty optionals in the message, and each form has its own way
 * to show them: null in JSON, a dash in the log line, and mostly a left-out line in the detail.
 * The state comes from last_state in all three, so they agree on it.
 */
#include "vesk/home/message_view.h"

#include <fmt/format.h>

#include "common/base/one_line.h"
#include "common/base/time_text.h"

namespace tandrel {
namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

Json time_or_null(const std::optional<std::int64_t>& epoch) { return epoch ? Json(*epoch) : Json(nullptr); }

std::string_view receipt_name(SendState receipt) {
  switch (receipt) {
    case SendState::read: return "read";
    case SendState::queued: return "queued";
    case SendState::none: break;
  }
  // No receipt gives an empty name, which message_json turns into null through text_or_null.
  return "";
}

// The dash keeps a column from being empty, so a missing sender still shows as a value between its
// two tabs.
std::string or_dash(const std::string& text) { return text.empty() ? "-" : one_line(text, OneLine::cell); }

}  // namespace

nlohmann::ordered_json message_json(const HistoryMessage& message) {
  Json json;
  json["id"] = message.msg_id;
  json["from_id"] = message.from_id;
  json["to_id"] = message.to_id;
  json["re"] = text_or_null(message.re);
  json["state"] = std::string(state_name(last_state(message)));
  json["sent_at"] = message.sent_at;
  json["receipt"] = text_or_null(std::string(receipt_name(message.receipt)));
  json["shown_at"] = time_or_null(message.shown_at);
  json["answered_by"] = text_or_null(message.answered_by);
  json["answered_at"] = time_or_null(message.answered_at);
  json["body"] = message.body;
  return json;
}

std::string message_detail(const HistoryMessage& message) {
  std::string text = fmt::format("message   {}\nfrom      {}\nto        {}\n", message.msg_id, or_dash(message.from_id),
                                 or_dash(message.to_id));
  if (!message.re.empty()) text += fmt::format("answers   {}\n", message.re);
  text += fmt::format("sent      {}\n", local_time_text(message.sent_at));
  text += fmt::format("state     {}\n", state_words(last_state(message)));
  switch (message.receipt) {
    case SendState::read: text += "receipt   read by the listener\n"; break;
    case SendState::queued: text += "receipt   queued\n"; break;
    case SendState::none: break;
  }
  if (message.shown_at) text += fmt::format("shown     {}\n", local_time_text(*message.shown_at));
  if (!message.answered_by.empty()) {
    // The time is added only when it is known; an answer without one still names the answering
    // message.
    text += fmt::format("answered  by message {}{}\n", message.answered_by,
                        message.answered_at ? ", " + local_time_text(*message.answered_at) : std::string());
  }
  text += fmt::format("text      {}\n", one_line(message.body, OneLine::listing));
  return text;
}

std::string log_line(const HistoryMessage& message) {
  // The seven fields stand in the order of kLogHeader's columns; a change to one needs the same
  // change in the other.
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", message.msg_id, local_rfc3339(message.sent_at),
                     or_dash(message.from_id), or_dash(message.to_id), or_dash(message.re),
                     state_name(last_state(message)), one_line(message.body, OneLine::listing));
}

}  // namespace tandrel
