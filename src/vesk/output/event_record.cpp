#include "vesk/output/event_record.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/base/utf8.h"
#include "common/records/plugin_lookup.h"
#include "platform/utf8.h"

namespace tandrel {
namespace {

constexpr std::string_view kRecordStart = "<EVENT ";
constexpr std::string_view kRecordEnd = "</EVENT>";
constexpr std::string_view kPulsePrefix = "TIMED PULSE (";

constexpr std::size_t kLineBudget = 400;
constexpr std::size_t kPartOverhead = 56;
constexpr std::size_t kPartContent = 345;
constexpr std::size_t kFirstPartContent = 344;  // less the attribute text
constexpr std::size_t kMinFirstPartContent = 32;
constexpr std::uint32_t kPartIdMultiplier = 0x7F4A7C15;


// The text with "&" "<" ">" and the quotation mark as entities and, with
// line_feeds, every line feed as "<br>", appended to out in one pass.
std::size_t escaped_size(std::string_view text, bool line_feeds) {
  std::size_t size = text.size();
  for (const char c : text) {
    switch (c) {
      case '&': size += 4; break;
      case '<':
      case '>': size += 3; break;
      case '"': size += 5; break;
      case '\n': size += line_feeds ? 3 : 0; break;
      default: break;
    }
  }
  return size;
}

void append_escaped(std::string& out, std::string_view text, bool line_feeds) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n':
        if (line_feeds) {
          out += "<br>";
        } else {
          out += c;
        }
        break;
      default: out += c; break;
    }
  }
}

// Builds a record from fixed texts and escaped values in one allocation of
// the final size (and room for the line feed that may follow it).
class RecordBuilder {
 public:
  struct Piece {
    std::string_view text;
    enum class Kind { plain, attribute, body } kind = Kind::plain;
  };

  static std::string build(std::initializer_list<Piece> pieces) {
    std::size_t size = 1;
    for (const Piece& piece : pieces) {
      size += piece.kind == Piece::Kind::plain ? piece.text.size()
                                               : escaped_size(piece.text, piece.kind == Piece::Kind::body);
    }
    std::string record;
    record.reserve(size);
    for (const Piece& piece : pieces) {
      if (piece.kind == Piece::Kind::plain) {
        record += piece.text;
      } else {
        append_escaped(record, piece.text, piece.kind == Piece::Kind::body);
      }
    }
    return record;
  }
};

using Piece = RecordBuilder::Piece;
constexpr auto kAttribute = Piece::Kind::attribute;
constexpr auto kBody = Piece::Kind::body;

bool has_line_break(std::string_view text) { return text.find_first_of("\n\r") != std::string_view::npos; }

// A ready-made record that can be shown as it stands.
bool is_passable_record(std::string_view body) {
  return body.size() > 7 && body.starts_with(kRecordStart) && body.ends_with(kRecordEnd) && !has_line_break(body);
}

// The sender is escaped like the body: a sender id can hold a line feed too
// (a queued message's from_id is whatever its sender wrote), and a record
// must stay one line. The message's id and the id it answers follow the
// sender when it has them.
std::string message_record(std::string_view sender_id, std::string_view body, std::string_view msg_id = {},
                           std::string_view re = {}) {
  return RecordBuilder::build({{"<EVENT type=\"msg\" from=\""},
                               {sender_id, kBody},
                               {msg_id.empty() ? "" : "\" id=\""},
                               {msg_id, kBody},
                               {re.empty() ? "" : "\" re=\""},
                               {re, kBody},
                               {"\">"},
                               {body, kBody},
                               {"</EVENT>"}});
}

// Attribute values keep their line feeds, so an alarm whose times hold a
// line break would split the record; callers show it as a message instead.
std::string alarm_record(std::string_view target_time, std::string_view fired_time, std::string_view text) {
  return RecordBuilder::build({{"<EVENT type=\"alarm\" target-time=\""},
                               {target_time, kAttribute},
                               {"\" current-time=\""},
                               {fired_time, kAttribute},
                               {"\">"},
                               {text, kBody},
                               {"</EVENT>"}});
}

// The record that shows an event of unknown kind, guessed from its text. The
// body is given up: a ready-made record becomes the result itself, and
// anything else is freed on return.
std::string guessed_record(std::string_view listener_id, std::string_view sender_id, std::string body) {
  if (is_passable_record(body)) return body;
  if (sender_id == listener_id) {
    const std::optional<TimedPulse> pulse = parse_timed_pulse(body);
    if (pulse && !has_line_break(pulse->target_time) && !has_line_break(pulse->fired_time)) {
      return alarm_record(pulse->target_time, pulse->fired_time, pulse->text);
    }
  }
  return message_record(sender_id, body);
}

// The record that shows an event, chosen by its kind alone. A body shown as
// it stands is taken as guessed_record's is; a message's stays.
std::string record_of(std::string_view listener_id, Event& event) {
  switch (event.kind) {
    case EventKind::unknown:
      return guessed_record(listener_id, event.from_id, std::move(event.body));
    case EventKind::alarm:
      if (!has_line_break(event.alarm.target_time) && !has_line_break(event.alarm.fired_time)) {
        return alarm_record(event.alarm.target_time, event.alarm.fired_time, event.alarm.text);
      }
      break;
    case EventKind::record:
      if (is_passable_record(event.body)) return std::move(event.body);
      break;
    case EventKind::message:
      return message_record(event.from_id, event.body, event.msg_id, event.re);
  }
  return message_record(event.from_id, event.body);
}

// The well-formed multi-byte character that has the byte position `cut`
// strictly inside it, as (start, length). Stray bytes count as characters of
// their own, so a cut next to them stays where it is.
std::optional<std::pair<std::size_t, std::size_t>> character_across(std::string_view text, std::size_t cut) {
  for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
    const std::size_t start = cut - back;
    if (platform::is_utf8_continuation(text[start])) continue;  // the lead lies further back
    const std::optional<platform::Utf8Character> character = platform::decode_utf8_at(text, start);
    if (!character || start + character->length <= cut) return std::nullopt;
    return std::pair{start, character->length};
  }
  return std::nullopt;
}

// Byte ranges of the content: the first up to first_limit bytes, the others
// up to kPartContent, never cutting a character in two.
std::vector<std::string_view> cut_parts(std::string_view content, std::size_t first_limit) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t limit = first_limit;
  while (content.size() - start > limit) {
    std::size_t cut = start + limit;
    if (const auto character = character_across(content, cut)) {
      cut = character->first > start ? character->first : character->first + character->second;
    }
    parts.push_back(content.substr(start, cut - start));
    start = cut;
    limit = kPartContent;
  }
  parts.push_back(content.substr(start));
  return parts;
}

std::string part_id(std::uint64_t unix_nanos) {
  const auto low = static_cast<std::uint32_t>(unix_nanos);
  return fmt::format("{:08x}", static_cast<std::uint32_t>(low * kPartIdMultiplier));
}

// The part lines of a long record, or nullopt when it does not have the shape
// that splitting needs.
std::optional<std::string> split_record(std::string_view record) {
  if (!record.starts_with('<')) return std::nullopt;
  const std::size_t tag_end = record.find('>', 1);
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view tag = record.substr(1, tag_end - 1);
  const std::size_t space = tag.find(' ');
  const std::string_view name = tag.substr(0, space);
  const std::string_view attributes =
      space == std::string_view::npos ? std::string_view() : trim_white_space(tag.substr(space + 1));
  if (name != "EVENT") return std::nullopt;
  const std::string_view after_tag = record.substr(tag_end + 1);
  if (after_tag.size() < kRecordEnd.size() || !after_tag.ends_with(kRecordEnd)) return std::nullopt;
  const std::string_view content = after_tag.substr(0, after_tag.size() - kRecordEnd.size());

  if (attributes.size() + kPartOverhead > kLineBudget) return std::nullopt;
  if (attributes.size() > kFirstPartContent - kMinFirstPartContent) return std::nullopt;

  const std::vector<std::string_view> parts = cut_parts(content, kFirstPartContent - attributes.size());
  const std::string id = part_id(unix_nanos_or_zero());
  std::string lines;
  // Every line costs its tags beside its content (the budget's overhead,
  // and room for sequence numbers beyond it), and the first the attributes
  // as well: one allocation holds them all.
  lines.reserve(content.size() + attributes.size() + parts.size() * (kPartOverhead + 16));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == 0 && !attributes.empty()) {
      fmt::format_to(std::back_inserter(lines), "<EVENT-PART seq=\"{}/{}\" id=\"{}\" {}>{}</EVENT-PART>\n", i + 1,
                     parts.size(), id, attributes, parts[i]);
    } else {
      fmt::format_to(std::back_inserter(lines), "<EVENT-PART seq=\"{}/{}\" id=\"{}\">{}</EVENT-PART>\n", i + 1,
                     parts.size(), id, parts[i]);
    }
  }
  return lines;
}

// The record's lines: split when long (except in psyche mode), each ended
// by a line feed.
std::string lines_of(std::string record, bool psyche) {
  if (!psyche && record.size() > kLineBudget) {
    if (std::optional<std::string> parts = split_record(record)) return std::move(*parts);
  }
  record += '\n';
  return record;
}

}  // namespace

std::string escape_attr(std::string_view text) {
  std::string escaped;
  escaped.reserve(escaped_size(text, false));
  append_escaped(escaped, text, false);
  return escaped;
}

std::string escape_body(std::string_view text) {
  std::string escaped;
  escaped.reserve(escaped_size(text, true));
  append_escaped(escaped, text, true);
  return escaped;
}

std::optional<TimedPulse> parse_timed_pulse(std::string_view body) {
  if (body.size() <= 12 || !body.starts_with(kPulsePrefix)) return std::nullopt;
  const std::string_view rest = body.substr(kPulsePrefix.size());
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view text = rest.substr(close + 1);
  if (text.starts_with(": ")) text.remove_prefix(2);

  const std::string_view inside = rest.substr(0, close);
  constexpr std::string_view kTarget = "target=";
  if (!inside.starts_with(kTarget)) return std::nullopt;
  const std::string_view after_target = inside.substr(kTarget.size());
  const std::size_t semicolon = after_target.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  const std::string_view fired_part = trim_white_space_start(after_target.substr(semicolon + 1));
  constexpr std::string_view kFired = "fired=";
  if (!fired_part.starts_with(kFired)) return std::nullopt;

  return TimedPulse{std::string(after_target.substr(0, semicolon)), std::string(fired_part.substr(kFired.size())),
                    std::string(text)};
}

std::string file_drop_record(std::string_view kind, std::string_view path_text, std::string_view listener_id) {
  return fmt::format("<EVENT type=\"file_drop\" kind=\"{}\" path=\"{}\" from=\"{}\"></EVENT>", escape_attr(kind),
                     escape_attr(path_text), escape_attr(listener_id));
}

bool hidden_from_session(std::string_view listener_id, std::string_view sender_id, std::string_view body) {
  return sender_id != listener_id && has_working_perch_notice(body);
}

std::string event_lines(std::string_view listener_id, std::string_view sender_id, std::string_view body, bool psyche) {
  return event_lines_from(listener_id, sender_id, std::string(body), psyche);
}

std::string event_lines_from(std::string_view listener_id, std::string_view sender_id, std::string body,
                             bool psyche) {
  Event event{EventKind::unknown, std::string(sender_id), std::move(body), {}, {}, {}};
  return event_lines_of(listener_id, event, psyche);
}

std::string event_lines_of(std::string_view listener_id, Event& event, bool psyche) {
  // Only messages and guesses come from other senders; an alarm or a
  // forwarded record is the listener's own.
  const bool from_a_sender = event.kind == EventKind::message || event.kind == EventKind::unknown;
  if (from_a_sender && hidden_from_session(listener_id, event.from_id, event.body)) return {};
  return lines_of(record_of(listener_id, event), psyche);
}

void emit_event(std::string_view listener_id, std::string_view sender_id, std::string_view body, bool psyche) {
  const std::string lines = event_lines(listener_id, sender_id, body, psyche);
  if (!lines.empty()) write_out(lines);
}

}  // namespace tandrel
