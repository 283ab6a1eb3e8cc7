// The gate between the session and its messages: a message is shown (written
// as an event record) only while the session is idle, i.e. while the own
// perch's .idle-ready marker exists; otherwise it waits in the spool. A
// message kept back because the session is busy is shown at the latest 300 s
// after it arrived (the spool deadline).
//
// Thread safety: used only on the poll loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/layout/layout.h"
#include "common/store/event.h"
#include "common/store/history.h"
#include "common/store/spool.h"
#include "common/wire/message_intake.h"
#include "vesk/output/output_pace.h"

namespace tandrel {

// What a delivery step asks of the poll loop.
enum class DeliveryOutcome {
  go_on,         // keep iterating
  one_shot_end,  // a one-shot listener showed its batch: retire and return
};

class MessageDelivery {
 public:
  static constexpr std::chrono::seconds kSpoolTimeout{300};

  // Told, after each write, of the messages whose records it wrote (their
  // id, sender, text and the id they answer), in the order shown.
  using ShownHook = std::function<void(std::vector<HistoryMessage>)>;

  // own_perch holds the spool and the marker; info_path is the perch's
  // record, marked busy by the start-up drain of a one-shot listener. With a
  // pace, the session also counts as busy while the pace allows no write
  // (output_pace.h).
  MessageDelivery(std::string vesk_id, Perch own_perch, std::filesystem::path info_path, bool psyche, bool one_shot,
                  std::optional<OutputPace> pace = std::nullopt, ShownHook on_shown = nullptr);

  // Shows messages queued before start. Returns true when a one-shot
  // listener showed some and must now end with status 0; its record is then
  // marked busy. A listener that goes on keeps its pid in the record, so
  // that a second start of the id still finds it alive.
  bool startup_drain();

  // Messages received on the endpoint, in the order their frames completed:
  // every one is a message from its sender, whatever its text holds, with
  // the id its sender gave it or, without one, an id given here.
  // When idle they are shown after everything queued, in one write of
  // standard output (a batch of large messages in several, of whole lines),
  // and each sender is told its message was kept as soon as that is done. When busy they are queued, all in one transaction
  // (starting the spool deadline if it is not running), and their senders
  // are told once it is committed. When the queue cannot be read while idle,
  // they are queued too, behind what waits there, rather than shown before
  // it. A message that could not be queued is refused (its sender sees a
  // reset) and reported on standard error.
  DeliveryOutcome on_arrivals(std::vector<Arrival> arrivals);
  // Whether the last arrivals were shown (the session idle), not queued.
  bool arrivals_shown() const { return arrivals_shown_; }

  // Forces delivery once the spool deadline has passed while still busy.
  DeliveryOutcome check_spool_deadline();

  // Shows what is queued when the session is idle. Opens the spool only when
  // its flag (.has-messages) says something was queued since the last look,
  // and takes the flag down before draining.
  DeliveryOutcome idle_delivery();

  std::optional<std::chrono::steady_clock::time_point> spool_deadline() const { return spool_deadline_; }

  // When the output pace allows a write again, while it allows none now;
  // nullopt without a pace, or while it allows one.
  std::optional<std::chrono::steady_clock::time_point> next_write_allowed() const;

 private:
  // Takes the events out of read rows and reports, once each, the rows that
  // cannot be shown; those stay queued.
  std::vector<Event> events_of(PendingRows& rows);
  void queue_arrivals(std::vector<Arrival>& arrivals);
  // Writes the batch to standard output, the marker absent meanwhile; it
  // counts as one write against the pace.
  void write_batch(std::vector<Event> events);
  // Writes the events, and nothing else, and keeps the messages among them
  // for the shown hook; whether anything was written.
  bool write_events(std::vector<Event> events);
  // Hands what write_events kept to the shown hook.
  void hand_over_shown();
  // After a batch was written: the marker back, the senders of the arrivals
  // in it told, the shown hook told, and the spool's rows in it marked
  // delivered.
  DeliveryOutcome after_batch(const std::vector<std::int64_t>& spool_ids, std::vector<Arrival>& arrivals);
  DeliveryOutcome show_batch(std::vector<Event> events, const std::vector<std::int64_t>& spool_ids);

  // The session is idle (its .idle-ready marker exists) and the pace, if
  // any, allows a write.
  bool idle() const;

  std::string vesk_id_;
  Perch own_perch_;
  SpoolFlag spool_flag_;
  std::filesystem::path info_path_;
  bool psyche_;
  bool one_shot_;
  std::optional<std::chrono::steady_clock::time_point> spool_deadline_;
  // Spool rows that cannot be shown and were reported already.
  std::set<std::int64_t> reported_unreadable_;
  std::optional<OutputPace> pace_;
  ShownHook on_shown_;
  std::vector<HistoryMessage> shown_;  // written, not yet handed to on_shown_
  bool arrivals_shown_ = false;
};

// "a, b": the distinct non-empty senders in ascending byte order, or
// "anonymous" when there is none.
std::string senders_text(const std::vector<std::string>& from_ids);

}  // namespace tandrel
