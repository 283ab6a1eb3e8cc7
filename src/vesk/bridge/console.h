// The bridge's lines on its console (standard error), one per change of what
// it does, each naming this machine: "BRIDGE-<WHAT>:<host> ...". No line
// ever holds a message's body or a password; a message is named by its id,
// its sender and its recipient.
//
// Thread safety: any thread (output.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::bridge {

void print_bridge_ready(std::string_view host, const std::vector<std::string>& servers);
void print_bridge_connected(std::string_view host, std::string_view server);
void print_bridge_disconnected(std::string_view host, std::string_view server, std::string_view detail);
void print_bridge_fault(std::string_view host, std::string_view detail);
void print_bridge_closed(std::string_view host);
// Messages wait in the outbox: why (once per reason).
void print_outbox_held(std::string_view host, std::int64_t waiting, std::string_view reason);
void print_outbox_moving(std::string_view host);
void print_message_refused(std::string_view host, std::string_view message_id, std::string_view to,
                           std::string_view from, std::string_view reason);
void print_arrivals_held(std::string_view host, std::size_t count, std::string_view reason);
void print_bridge_unreadable(std::string_view host, std::string_view what, std::string_view reason);
void print_bridge_stop(std::string_view host);
// A diagnostic line, while TANDREL_TRACE is on (trace.h), with the wall
// clock's milliseconds, so that the steps of one message can be timed.
void trace_bridge(std::string_view host, std::string_view what);

}  // namespace tandrel::bridge
