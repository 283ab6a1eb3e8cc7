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
#include <optional>
#include <string>
#include <vector>

#include "common/message_intake.h"
#include "common/spool.h"
#include "vesk/output_pace.h"

namespace tandrel {

// What a delivery step asks of the poll loop.
enum class DeliveryOutcome {
  go_on,         // keep iterating
  one_shot_end,  // a one-shot listener showed its batch: retire and return
};

class MessageDelivery {
 public:
  static constexpr std::chrono::seconds kSpoolTimeout{300};

  // own_perch holds the spool and the marker; info_path is the perch's
  // record, marked busy by the start-up drain. With a pace, the session also
  // counts as busy while the pace allows no write (output_pace.h).
  MessageDelivery(std::string vesk_id, std::filesystem::path own_perch, std::filesystem::path info_path, bool psyche,
                  bool one_shot, std::optional<OutputPace> pace = std::nullopt);

  // Shows messages queued before start. Returns true when a one-shot
  // listener showed some and must now end with status 0.
  bool startup_drain();

  // Messages received on the endpoint, in the order their frames completed.
  // When idle they are shown after everything queued, all in one write of
  // standard output; when busy each is queued (starting the spool deadline if
  // it is not running). Each sender is told its message was kept only after
  // that write or that commit; a message that could not be queued is refused
  // (its sender sees a reset) and reported on standard error.
  DeliveryOutcome on_arrivals(std::vector<Arrival> arrivals);

  // Forces delivery once the spool deadline has passed while still busy.
  DeliveryOutcome check_spool_deadline();

  // Shows what is queued when the session is idle. Opens the spool only when
  // its flag (.has-messages) says something was queued since the last look,
  // and takes the flag down before draining.
  DeliveryOutcome idle_delivery();

  std::optional<std::chrono::steady_clock::time_point> spool_deadline() const { return spool_deadline_; }

 private:
  struct Message {
    std::string from_id;
    std::string body;
  };

  static std::vector<Message> split_all(const std::vector<PendingMessage>& rows);
  DeliveryOutcome show_batch(const std::vector<Message>& messages, const std::vector<std::int64_t>& spool_ids);

  // The session is idle (its .idle-ready marker exists) and the pace, if
  // any, allows a write.
  bool idle() const;
  void write_batch(const std::string& lines);

  std::string vesk_id_;
  std::filesystem::path own_perch_;
  // Looked at on every iteration; built once.
  std::filesystem::path idle_marker_;
  SpoolFlag spool_flag_;
  std::filesystem::path info_path_;
  bool psyche_;
  bool one_shot_;
  std::optional<std::chrono::steady_clock::time_point> spool_deadline_;
  std::optional<OutputPace> pace_;
};

// "a, b": the distinct non-empty senders in ascending byte order, or
// "anonymous" when there is none.
std::string senders_text(const std::vector<std::string>& from_ids);

}  // namespace tandrel
