// An event as it travels from its source to the record that shows it: what
// kind of event it is travels with it as a value, so that nothing shown to a
// session is recognised from its text.
//
// Who makes which kind:
//   message  every message from a sender, whatever its text holds: from the
//            endpoint, from `vesk send` queueing it, from the listener
//            queueing an arrival while its session is busy;
//   alarm    alarm firing, into the spool of the listener's own perch;
//   record   the listener's own forward of a ready-made record (a file drop)
//            to its companion, written straight into the companion's spool;
//   unknown  a spool row written before rows carried their kind: it is shown
//            as it always was, its kind guessed from its sender and text.
//
// Thread safety: values.
#pragma once

#include <string>

namespace tandrel {

enum class EventKind { unknown, message, alarm, record };

// What an alarm record shows, as alarm firing rendered it.
struct AlarmFields {
  std::string target_time;  // the due time, local RFC 3339
  std::string fired_time;   // when it fired, likewise
  std::string text;         // the alarm's own message
  bool operator==(const AlarmFields&) const = default;
};

struct Event {
  EventKind kind = EventKind::message;
  std::string from_id;  // empty: no sender
  // message: its text; record: the record itself; alarm: the timed pulse
  // text ("TIMED PULSE (target=…; fired=…): …"), kept for readers of the
  // text; unknown: whatever the row holds.
  std::string body;
  std::string msg_id;  // message: its id, when it has one
  std::string re;      // message: the id of the message it answers, if any
  AlarmFields alarm;   // alarm only
  bool operator==(const Event&) const = default;
};

inline Event message_event(std::string from_id, std::string body) {
  return Event{EventKind::message, std::move(from_id), std::move(body), {}, {}, {}};
}

}  // namespace tandrel
