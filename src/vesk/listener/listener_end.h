// Every way a running listener ends, and the steps each end takes, in
// order: the inputs of the poll loop say why it stops (a Stop), and finish()
// carries the end out.
//
// Thread safety: used only on the poll loop's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "vesk/listener/listener_parts.h"
#include "vesk/listener/poll_loop.h"

namespace tandrel {

// Why a running listener ends, each with its own steps.
enum class EndCause {
  interrupted,     // the stop flag was set (Ctrl-C, a closing console)
  ready_gone,      // somebody deleted the perch's ready file
  stop_requested,  // a stop request file appeared
  client_gone,     // the assistant's client that reads the output has ended
  signoff,         // a fresh signoff file was dropped
  lifetime,        // max_wait_secs passed
  one_shot,        // a one-shot listener showed its first batch
  handoff,         // the installed executable is another file
};

struct Stop {
  explicit Stop(EndCause why, std::filesystem::path target = {}) : cause(why), handoff_target(std::move(target)) {}
  EndCause cause;
  std::filesystem::path handoff_target;  // for EndCause::handoff
};

// Runs the steps of the end, in order, and returns how the listener ended.
ListenerEnd finish(ListenerParts& parts, const Stop& stop);

}  // namespace tandrel
