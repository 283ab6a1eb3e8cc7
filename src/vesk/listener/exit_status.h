// Every status a vesk process ends with, in one place. Scripts and the
// plugin rely on these numbers, so a value never changes meaning; where one
// number has two meanings, the command that ends with it tells them apart.
#pragma once

namespace tandrel {

inline constexpr int kExitOk = 0;
// A command could not do its work (the reason is on standard error); a
// listener: another live listener has the id, or its endpoint cannot be
// bound.
inline constexpr int kExitFailure = 1;
// Bad arguments: nothing was done.
inline constexpr int kExitUsage = 2;
// vesk poll: the handoff was deferred to a wrapper. The same number as
// kExitUsage: a wrapper tells them apart by whether a listener started.
inline constexpr int kHandoffDeferredStatus = 2;
// vesk send --wait: the time ran out with the message still in the spool.
// vesk send to another machine: the message is on its way, not there yet
// (in this machine's outbox, or in the stream for the other machine), or,
// with --wait, still queued there when the time ran out.
inline constexpr int kExitStillQueued = 3;
// vesk send --wait: the spool could not tell whether the message was shown.
inline constexpr int kExitUnconfirmed = 4;
// vesk status <id>, vesk stop, vesk forget: nothing is known of the id (as
// systemctl's "no such unit").
inline constexpr int kExitUnknownListener = 4;
// vesk reply, vesk log <id>: no message of that id is known in the home.
inline constexpr int kExitUnknownMessage = 4;
// vesk ask, vesk send --wait-reply: the message was shown to the session,
// and the time ran out before an answer came.
inline constexpr int kExitNotAnswered = 5;
// vesk poll: the handoff child could not be started.
inline constexpr int kHandoffSpawnFailedStatus = 1;
// vesk poll: a handoff child that would hand off in turn bubbles up.
inline constexpr int kHandoffBubbleStatus = 42;
// A listener that a fault stopped (EX_SOFTWARE).
inline constexpr int kListenerFaultStatus = 70;

}  // namespace tandrel
