// The inputs of a running listener, in the order the poll loop asks them
// (listener_input.h): each is one unit, made by its function below and named
// by one line of the table in listener_inputs.cpp. Each one's start-up steps
// run when it is made, in the table's order, once the parts are built.
//
// Thread safety: used only on the poll loop's thread.
#pragma once

#include <memory>
#include <vector>

#include "vesk/listener/listener_input.h"
#include "vesk/listener/listener_parts.h"

namespace tandrel {

using InputList = std::vector<std::unique_ptr<ListenerInput>>;

// Every input of the table, made in its order; a make function returns none
// for an input that has nothing to watch in this listener.
InputList make_inputs(ListenerParts& parts);

// The message endpoint: after the wait, the intake's kept console lines,
// its fault, and the messages that arrived, shown or queued. Woken by the
// intake itself.
std::unique_ptr<ListenerInput> make_endpoint_input(ListenerParts& parts);
// The pulse file: kept in step before the wait (watched), due at the next
// alarm's second on the wall clock or when a paused firing may go on; due
// alarms fired after the wait.
std::unique_ptr<ListenerInput> make_alarm_input(ListenerParts& parts);
// The session files dropped into the start directory's .claude folder
// (watched): announced to the companion; a fresh signoff ends the listener.
std::unique_ptr<ListenerInput> make_file_drop_input(ListenerParts& parts);
// The lifetime limit: due when it runs out, and then the end.
std::unique_ptr<ListenerInput> make_lifetime_input(ListenerParts& parts);
// The spool's deadline before the wait, and the idle delivery of what waits
// in the spool after it: woken by the spool's flag and, while something
// waits, by the session's idle marker (both watched); due at the spool's
// deadline and when the output pace allows a write again.
std::unique_ptr<ListenerInput> make_delivery_input(ListenerParts& parts);
// The stop flag of an interrupt, which wakes the wait itself.
std::unique_ptr<ListenerInput> make_interrupt_input(ListenerParts& parts);
// The perch's ready file (watched): its removal ends the listener.
std::unique_ptr<ListenerInput> make_ready_file_input(ListenerParts& parts);
// The stop request (watched): its coming ends the listener.
std::unique_ptr<ListenerInput> make_stop_request_input(ListenerParts& parts);
// The assistant's client, when one is named (its end watched): its end ends
// the listener.
std::unique_ptr<ListenerInput> make_client_input(ListenerParts& parts);
// The plugin's manifest and the installed executable (watched): another
// installed executable hands the listener over to it.
std::unique_ptr<ListenerInput> make_handoff_input(ListenerParts& parts);
// The registry's file (watched): one set aside and started afresh gets this
// listener's row again.
std::unique_ptr<ListenerInput> make_registry_input(ListenerParts& parts);

}  // namespace tandrel
