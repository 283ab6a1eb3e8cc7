// A stop request: the .stop file in an id's top-level directory, which ends
// the listener of the id at its next iteration. One that vesk makes names
// the listener it is meant for, by its process id and the time that process
// started, so that a request its listener never took (it was killed, it
// crashed, it was stuck) ends no later listener of the id. A request that
// names none (an empty file, as `touch .stop` leaves) is meant for whichever
// listener of the id runs.
//
// Text: {"pid":N,"started_ms":M}, without started_ms where the system does
// not tell when a process started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/layout/layout.h"
#include "platform/error.h"
#include "platform/files.h"

namespace tandrel {

struct StopTarget {
  std::uint32_t pid = 0;
  std::optional<std::int64_t> started_ms = std::nullopt;  // wall clock, ms since the epoch
  friend bool operator==(const StopTarget&, const StopTarget&) = default;
};

// The running process pid, with its start as the system tells it.
StopTarget stop_target_of(std::uint32_t pid);

// Whether a target names the process that `running` describes: the same pid,
// and, when both starts are known, starts within a second of each other (two
// readings of one start may differ by the clock's steps).
bool names_process(const StopTarget& target, const StopTarget& running);

std::string stop_request_text(const StopTarget& target);
// The target a request names; nullopt for one that names none (any other
// text, the empty one included).
std::optional<StopTarget> parse_stop_request(std::string_view text);

// Asks the listener running as listener_pid to stop: writes the perch's
// request for it, replaced by rename.
platform::Result<void> request_stop(const Perch& perch, std::uint32_t listener_pid);

// What a listener makes of the request file at each iteration.
class StopRequestWatch {
 public:
  // own: this listener's process; stands_in_for: the process it runs in
  // place of, when it is a handoff child (a request made for its parent is
  // meant for it too).
  StopRequestWatch(std::filesystem::path request, StopTarget own, std::optional<StopTarget> stands_in_for);

  // Whether a request meant for this listener is there. Looks at metadata
  // only, and reads the file when it is new or changed since the last look.
  // A request for a listener that no longer runs was left behind: it is
  // removed. One for another listener that runs (a listener started with
  // takeover beside it) is left for that one.
  bool requested();

 private:
  bool meant_for_us(const std::optional<StopTarget>& target) const;

  std::filesystem::path request_;
  StopTarget own_;
  std::optional<StopTarget> stands_in_for_;
  // The stamp of a request found to be for another listener that runs.
  std::optional<platform::FileStamp> left_alone_;
};

}  // namespace tandrel
