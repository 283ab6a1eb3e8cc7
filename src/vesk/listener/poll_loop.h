// The listener: keeps one listener id on duty for an assistant session. It
// prepares and records its perch, opens its loopback endpoint, and then
// iterates over its inputs (listener_inputs.h): keeps the alarm cache in step
// with the pulse file, watches the session's dropped files, waits until
// something happens (a watched file changes, a message or an interrupt
// comes, the client ends, or the next due time is reached), shows or queues
// what arrives, fires due alarms, and shows queued messages while the
// session is idle.
//
// The listener runs on the calling thread. Its orderly ends are values: the
// exit status its process should end with (0 stop, 1 duplicate or bind
// failure, 2 handoff deferred, 42 handoff bubble, or a handoff child's
// status), or nothing when a one-shot listener returns after its first batch.
// Fatal faults are FatalError exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tandrel {

struct PollOptions {
  std::string vesk_id;
  std::string mode = "msg";  // free text recorded in info.json and status
  bool takeover = false;     // skip the duplicate check, prepare the perch afresh
  bool live = false;
  bool psyche = false;  // records never split; "--psyche" for a handoff child
  // The longest wait before a look at what no change notification covers.
  std::uint64_t interval_ms = 500;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> max_wait_secs;  // lifetime limit; beyond a century, none
  bool one_shot = false;                       // return after the first delivered batch
  std::optional<std::string> parent_id;        // explicit parent of a nested id
  // The assistant's client process that reads the listener's output: the
  // listener ends as on a stop request once it has ended, since nobody reads
  // what the listener shows then, and it writes no faster than the client
  // takes output (output_pace.h).
  std::optional<std::uint32_t> client_pid;
  // The --color choice the listener was started with, which a handoff child
  // is given too (NO_COLOR reaches it through the environment).
  std::optional<std::string> color;
};

struct ListenerEnd {
  // The status the process should end with; nullopt when a one-shot listener
  // returned.
  std::optional<int> exit_status;
};

ListenerEnd run_poll_loop(const PollOptions& options);

}  // namespace tandrel
