// Event records: how the listener shows a message to its session on standard
// output. Every shown message is one line of XML-like text beginning with
// "<EVENT "; a record longer than 400 bytes is written as numbered
// "<EVENT-PART " lines of at most about 400 bytes each (except in psyche
// mode, where every record is one line).
//
// The record is chosen by the event's kind (common/store/event.h): a message
// is a message record whatever its text holds, an alarm an alarm record made
// from its fields, and a forwarded record is shown as it stands. Only an event
// of unknown kind (a spool row from before rows carried one) is recognised
// from its text as it always was: a ready-made record passes through, and the
// listener's own timed pulse becomes an alarm record.
//
// An event record never spans lines: a body that would be passed through as a
// ready-made record but holds a line break, or a timed pulse whose times hold
// one, is shown as an ordinary message instead, its line feeds as "<br>".
//
// Thread safety: emit_event writes all lines of one record in one call to the
// output sink, so records from several threads neither interleave nor mix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/store/event.h"

namespace tandrel {

// "&" "<" ">" and the quotation mark as entities, in that order.
std::string escape_attr(std::string_view text);

// escape_attr, then every line feed as "<br>". Carriage returns stay.
std::string escape_body(std::string_view text);

// The parts of a body written by alarm firing,
// "TIMED PULSE (target=T1; fired=T2): text".
struct TimedPulse {
  std::string target_time;
  std::string fired_time;
  std::string text;
};

// The timed pulse in a body, or nullopt when the body is not one.
std::optional<TimedPulse> parse_timed_pulse(std::string_view body);

// The file_drop record, every value escaped as an attribute.
std::string file_drop_record(std::string_view kind, std::string_view path_text, std::string_view listener_id);

// Whether a message from sender_id is kept from the session of listener_id
// altogether: another sender's working-perch notice.
bool hidden_from_session(std::string_view listener_id, std::string_view sender_id, std::string_view body);

// The lines that show one event to the session of listener_id, each ended by
// a line feed; empty when it is hidden from the session. The body of an
// event that is shown as it stands (a forwarded record) becomes the record
// and leaves the event, so that the lines of a large one cost no copy; a
// message's body stays, for the history.
std::string event_lines_of(std::string_view listener_id, Event& event, bool psyche);

// The lines of an event of unknown kind from sender_id (below), each ended by
// a line feed; empty when it is hidden from the session.
std::string event_lines(std::string_view listener_id, std::string_view sender_id, std::string_view body, bool psyche);

// The same for a body the caller gives up.
std::string event_lines_from(std::string_view listener_id, std::string_view sender_id, std::string body, bool psyche);

// Shows an event of unknown kind from sender_id to the session of
// listener_id: nothing for another sender's working-perch notice; otherwise
// the body itself when it is a complete one-line record, an alarm record for
// the listener's own timed pulse, or a message record. Writes one or more
// lines to standard output.
void emit_event(std::string_view listener_id, std::string_view sender_id, std::string_view body, bool psyche);

}  // namespace tandrel
