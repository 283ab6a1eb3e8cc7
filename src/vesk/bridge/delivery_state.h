// How far a message sent to another machine has come, as its sender's
// outbox records it from the receipts. States only move forward, in this
// order; refused ends a message from any state.
//
// Pure.
#pragma once

#include <optional>
#include <string_view>

namespace tandrel::bridge {

enum class DeliveryState {
  waiting,  // in this machine's outbox: not yet stored by the server
  stored,   // in the stream for the target machine: no receipt from its bridge yet
  kept,     // in the spool of the target listener, whose session is idle: about to be shown
  queued,   // in the spool of the target listener: its session is busy, or no listener runs
  shown,    // the target listener wrote it to its session
  refused,  // the target machine's bridge will not deliver it (the detail says why)
};

std::string_view state_text(DeliveryState state);
std::optional<DeliveryState> parse_state(std::string_view text);

// Whether a message in state from may move to state to.
bool moves_forward(DeliveryState from, DeliveryState to);

// Whether the sender has heard the last word it waits for by default: the
// message is in the target's spool with its session busy, shown, or refused.
bool settled(DeliveryState state);

}  // namespace tandrel::bridge
